// The flag pictures the track labels use, bundled with the page: only the countries a label can name.
const pictures = import.meta.glob<string>(
  '../../node_modules/flag-icons/flags/4x3/{ae,af,al,am,at,au,az,ba,bd,be,bg,br,by,ca,ch,cn,cz,de,dk,ee,eg,es,et,fi,fr,gb,ge,gr,hk,hr,hu,id,ie,il,in,ir,is,it,jp,ke,kh,kr,kz,la,lk,lt,lv,mk,mm,mn,mx,my,nl,no,np,ph,pk,pl,pt,ro,rs,ru,sa,se,si,sk,th,tr,tw,ua,us,vn,za}.svg',
  { eager: true, query: '?url', import: 'default' },
);

/** The picture of a country's flag, or none (the label shows a globe). */
export function flagPicture(country: string | null): string | null {
  if (!country) return null;
  return pictures[`../../node_modules/flag-icons/flags/4x3/${country.toLowerCase()}.svg`] ?? null;
}

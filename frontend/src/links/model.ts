import { translate } from '../i18n/i18n';

import type { LinksSource, PendingLink } from '../shell/contract.gen';

export type { LinksSource, PendingLink, PendingLinks } from '../shell/contract.gen';

/** The chip that stands for links without an extension. */
export const NO_TYPE = '(none)';

const PAGES: ReadonlySet<string> = new Set(['', 'html', 'htm', 'php', 'asp', 'aspx', 'jsp', 'shtml']);

export const typeOf = (link: PendingLink) => link.ext || NO_TYPE;

/** Files are ticked at start; pages are not. */
export function initiallyTicked(links: readonly PendingLink[]): Set<string> {
  return new Set(links.filter((l) => !PAGES.has(l.ext.toLowerCase())).map((l) => l.url));
}

/** Each type with its count, most frequent first; ties keep the order of first appearance. */
export function typeCounts(links: readonly PendingLink[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const l of links) counts.set(typeOf(l), (counts.get(typeOf(l)) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1]);
}

export function visibleLinks(links: readonly PendingLink[], types: ReadonlySet<string>, filter: string): PendingLink[] {
  const needle = filter.trim().toLowerCase();
  return links.filter(
    (l) =>
      (types.size === 0 || types.has(typeOf(l))) &&
      (needle === '' || l.url.toLowerCase().includes(needle) || l.text.toLowerCase().includes(needle)),
  );
}

export type Bulk = 'all' | 'none' | 'invert';

/** The ticks after All, None or Invert over the visible links; hidden links keep theirs. */
export function bulkTick(checked: ReadonlySet<string>, visible: readonly PendingLink[], how: Bulk): Set<string> {
  const next = new Set(checked);
  for (const l of visible) {
    const on = how === 'all' ? true : how === 'none' ? false : !checked.has(l.url);
    if (on) next.add(l.url);
    else next.delete(l.url);
  }
  return next;
}

export function headerText(source: LinksSource, n: number): string {
  const one = n === 1;
  switch (source) {
    case 'browser':
      return one ? translate('{n} link from the web page', { n }) : translate('{n} links from the web page', { n });
    case 'batch':
      return one
        ? translate('{n} link from the batch pattern', { n })
        : translate('{n} links from the batch pattern', { n });
    case 'clipboard':
      return one ? translate('{n} link from the clipboard', { n }) : translate('{n} links from the clipboard', { n });
    case 'import':
      return one
        ? translate('{n} link from the imported file', { n })
        : translate('{n} links from the imported file', { n });
    case 'grabber':
      return one
        ? translate('{n} link from the Site Grabber', { n })
        : translate('{n} links from the Site Grabber', { n });
    default:
      return String(n);
  }
}

export function primaryLabel(n: number): string {
  if (n === 0) return translate('Download files');
  return n === 1 ? translate('Download {n} file', { n }) : translate('Download {n} files', { n });
}

// Choosing, naming and ordering a file's audio and subtitle tracks, and reading a title from a file name.
import type { ProbeStream } from '../shell/contract.gen';

// Three-letter codes, their two-letter code and the country whose flag stands for the language.
const LANGUAGE_ROWS: [string[], string, string | null][] = [
  [['afr'], 'af', 'ZA'],
  [['alb', 'sqi'], 'sq', 'AL'],
  [['amh'], 'am', 'ET'],
  [['ara'], 'ar', 'SA'],
  [['arm', 'hye'], 'hy', 'AM'],
  [['aze'], 'az', 'AZ'],
  [['baq', 'eus'], 'eu', null],
  [['bel'], 'be', 'BY'],
  [['ben'], 'bn', 'BD'],
  [['bos'], 'bs', 'BA'],
  [['bul'], 'bg', 'BG'],
  [['bur', 'mya'], 'my', 'MM'],
  [['cat'], 'ca', null],
  [['chi', 'zho', 'cmn'], 'zh', 'CN'],
  [['yue'], 'yue', 'HK'],
  [['hrv'], 'hr', 'HR'],
  [['cze', 'ces'], 'cs', 'CZ'],
  [['dan'], 'da', 'DK'],
  [['dut', 'nld'], 'nl', 'NL'],
  [['eng'], 'en', 'GB'],
  [['est'], 'et', 'EE'],
  [['fil', 'tgl'], 'fil', 'PH'],
  [['fin'], 'fi', 'FI'],
  [['fre', 'fra'], 'fr', 'FR'],
  [['geo', 'kat'], 'ka', 'GE'],
  [['ger', 'deu'], 'de', 'DE'],
  [['gre', 'ell'], 'el', 'GR'],
  [['glg'], 'gl', null],
  [['guj'], 'gu', 'IN'],
  [['heb'], 'he', 'IL'],
  [['hin'], 'hi', 'IN'],
  [['hun'], 'hu', 'HU'],
  [['ice', 'isl'], 'is', 'IS'],
  [['ind'], 'id', 'ID'],
  [['gle'], 'ga', 'IE'],
  [['ita'], 'it', 'IT'],
  [['jpn'], 'ja', 'JP'],
  [['kan'], 'kn', 'IN'],
  [['kaz'], 'kk', 'KZ'],
  [['khm'], 'km', 'KH'],
  [['kor'], 'ko', 'KR'],
  [['lao'], 'lo', 'LA'],
  [['lat'], 'la', null],
  [['lav'], 'lv', 'LV'],
  [['lit'], 'lt', 'LT'],
  [['mac', 'mkd'], 'mk', 'MK'],
  [['may', 'msa'], 'ms', 'MY'],
  [['mal'], 'ml', 'IN'],
  [['mar'], 'mr', 'IN'],
  [['mon'], 'mn', 'MN'],
  [['nep'], 'ne', 'NP'],
  [['nor', 'nob'], 'no', 'NO'],
  [['nno'], 'nn', 'NO'],
  [['pan'], 'pa', 'IN'],
  [['per', 'fas'], 'fa', 'IR'],
  [['pol'], 'pl', 'PL'],
  [['por'], 'pt', 'PT'],
  [['pus'], 'ps', 'AF'],
  [['rum', 'ron'], 'ro', 'RO'],
  [['rus'], 'ru', 'RU'],
  [['srp'], 'sr', 'RS'],
  [['sin'], 'si', 'LK'],
  [['slo', 'slk'], 'sk', 'SK'],
  [['slv'], 'sl', 'SI'],
  [['spa'], 'es', 'ES'],
  [['swa'], 'sw', 'KE'],
  [['swe'], 'sv', 'SE'],
  [['tam'], 'ta', 'IN'],
  [['tel'], 'te', 'IN'],
  [['tha'], 'th', 'TH'],
  [['tur'], 'tr', 'TR'],
  [['ukr'], 'uk', 'UA'],
  [['urd'], 'ur', 'PK'],
  [['vie'], 'vi', 'VN'],
  [['wel', 'cym'], 'cy', null],
  [['zul'], 'zu', 'ZA'],
];

const TWO_OF_THREE = new Map(LANGUAGE_ROWS.flatMap(([threes, two]) => threes.map((t) => [t, two] as const)));
const COUNTRY_OF = new Map(LANGUAGE_ROWS.map(([, two, country]) => [two, country] as const));
const NO_LANGUAGE = new Set(['und', 'zxx', 'mis', 'mul', 'qaa']);

/** The countries a flag picture exists for; any other shows a globe. */
export const FLAG_COUNTRIES = new Set(
  (
    'AE AF AL AM AT AU AZ BA BD BE BG BR BY CA CH CN CZ DE DK EE EG ES ET FI FR GB GE GR HK HR HU ID IE IL IN IR ' +
    'IS IT JP KE KH KR KZ LA LK LT LV MK MM MN MX MY NL NO NP PH PK PL PT RO RS RU SA SE SI SK TH TR TW UA US VN ZA'
  ).split(' '),
);

/** The code the comparisons use: lower case, no region, two letters where the table knows the language. */
export function normaliseLanguage(code: string | null | undefined): string | null {
  const base = (code ?? '').toLowerCase().split(/[-_]/)[0];
  if (!base || NO_LANGUAGE.has(base)) return null;
  return TWO_OF_THREE.get(base) ?? base;
}

const word = (text: string, words: string) => new RegExp(`\\b(?:${words})\\b`, 'i').test(text);

/** Whether the title of an audio track says it is a commentary. */
const saysCommentary = (t: ProbeStream) => /commentary/i.test(t.title ?? '');

/** The audio track in the preferred language: not a commentary nor a description; the default one first. */
export function audioByPreference(tracks: ProbeStream[], preferred: string | null): ProbeStream | null {
  if (!preferred) return null;
  const fits = tracks.filter(
    (t) => normaliseLanguage(t.language) === preferred && !t.commentary && !t.described && !saysCommentary(t),
  );
  return fits.find((t) => t.default) ?? fits[0] ?? null;
}

export interface SubtitlePreference {
  language: string | null;
  sdh: boolean;
}

const choiceSdh = (t: ProbeStream) => t.sdh || word(t.title ?? '', 'sdh|cc');
const choiceForced = (t: ProbeStream) => t.forced || /forced/i.test(t.title ?? '');

/** The subtitle to show when a file opens: the preferred language, else a forced one for the audio's
 * language, else none when subtitles were turned off, else the default one. Picture subtitles never. */
export function subtitleByPreference(
  tracks: ProbeStream[],
  audioLanguage: string | null,
  preference: SubtitlePreference | null,
): ProbeStream | null {
  const text = tracks.filter((t) => t.text);
  if (preference?.language) {
    const fits = text.filter((t) => normaliseLanguage(t.language) === preference.language && !choiceForced(t));
    const pick = fits.find((t) => choiceSdh(t) === preference.sdh) ?? fits[0];
    if (pick) return pick;
  }
  const forced = text.filter(choiceForced);
  const forcedPick = audioLanguage ? forced.find((t) => normaliseLanguage(t.language) === audioLanguage) : forced[0];
  if (forcedPick) return forcedPick;
  if (preference && preference.language == null) return null;
  return text.find((t) => t.default) ?? null;
}

export interface TrackLabel {
  name: string | null;
  detail: string;
  /** A two-letter country code, or none for the globe. */
  flag: string | null;
  language: string | null;
  sdh: boolean;
  forced: boolean;
  commentary: boolean;
}

/** A language's name in another language, or none when the system has none. */
export type LanguageNames = (code: string, inLanguage: string) => string | null;

export const systemLanguageNames: LanguageNames = (code, inLanguage) => {
  try {
    const name = new Intl.DisplayNames([inLanguage], { type: 'language', fallback: 'none' }).of(code);
    return name && name.toLowerCase() !== code.toLowerCase() ? name : null;
  } catch {
    return null;
  }
};

/** The name shown for a language in the UI language: capitalised, else the code in capitals. */
export function languageName(code: string, ui: string, names: LanguageNames = systemLanguageNames): string {
  const name = names(code, ui);
  return name ? name.charAt(0).toLocaleUpperCase(ui) + name.slice(1) : code.toUpperCase();
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** A title without the words the label says otherwise: SDH and forced marks, the language's names, brackets. */
export function cleanTitle(title: string, languageNames: string[]): string {
  let t = title.replace(/\b(?:sdh|cc|hearing impaired|forced)\b/gi, ' ');
  for (const n of languageNames.filter(Boolean))
    t = t.replace(new RegExp(`(^|[^\\p{L}])${escape(n)}(?![\\p{L}])`, 'giu'), '$1 ');
  t = t.replace(/[()[\]{}]/g, ' ').replace(/\s+/g, ' ');
  return t.replace(/^[\s\p{P}]+|[\s\p{P}]+$/gu, '');
}

// The title's hints at a country, first match wins; the US and GB rows keep their case.
const TITLE_COUNTRIES: [RegExp, string][] = [
  [/latin america|latino|latam|mexic/i, 'MX'],
  [/brazil|brasil/i, 'BR'],
  [/portugal/i, 'PT'],
  [/canad|quebec|québec/i, 'CA'],
  [/american|united states|\bUSA?\b/, 'US'],
  [/british|united kingdom|\bUK\b/, 'GB'],
  [/austral/i, 'AU'],
  [/castil|spain/i, 'ES'],
  [/taiwan/i, 'TW'],
  [/hong kong|cantonese/i, 'HK'],
];

/** The country whose flag a track shows; none when its language is unknown. */
export function flagCountry(language: string | null, title: string | null): string | null {
  const code = normaliseLanguage(language);
  if (!code) return null;
  const byTitle = TITLE_COUNTRIES.find(([re]) => re.test(title ?? ''));
  if (byTitle) return byTitle[1];
  const parts = (language ?? '').toUpperCase().split(/[-_]/);
  if (parts.length > 1) {
    const region = parts[parts.length - 1];
    if (region === '419') return 'MX';
    if (/^[A-Z]{2}$/.test(region)) return region;
  }
  return COUNTRY_OF.get(code) ?? null;
}

/** How a track is shown in the panel and the badges, in the UI language `ui`. */
export function labelTrack(t: ProbeStream, ui: string, names: LanguageNames = systemLanguageNames): TrackLabel {
  const language = normaliseLanguage(t.language);
  const title = t.title ?? '';
  const shown = language ? languageName(language, ui, names) : null;
  const known = language ? [shown ?? '', names(language, 'en') ?? '', names(language, language) ?? ''] : [];
  const cleaned = cleanTitle(title, known);
  return {
    name: shown ?? (cleaned || null),
    detail: shown ? cleaned : '',
    flag: flagCountry(t.language, t.title),
    language,
    sdh: t.sdh || word(title, 'sdh|cc|hearing impaired'),
    forced: t.forced || word(title, 'forced'),
    commentary: t.commentary || saysCommentary(t),
  };
}

const CODEC_NAMES: Record<string, string> = {
  eac3: 'Dolby Digital+',
  ac3: 'Dolby Digital',
  truehd: 'Dolby TrueHD',
  dts: 'DTS',
  aac: 'AAC',
  flac: 'FLAC',
  opus: 'Opus',
  vorbis: 'Vorbis',
  mp3: 'MP3',
  mp2: 'MP2',
  alac: 'ALAC',
  wmav1: 'WMA',
  wmav2: 'WMA',
  wmapro: 'WMA Pro',
  amr_nb: 'AMR',
  amr_wb: 'AMR',
};

export function codecName(codec: string): string {
  if (codec.startsWith('pcm_')) return 'PCM';
  return CODEC_NAMES[codec] ?? codec.toUpperCase();
}

/** The channel layout's name; `badge` leaves out mono and stereo. */
export function channelLayout(channels: number | null, badge = false): string {
  if (!channels) return '';
  const names: Record<number, string> = { 1: 'Mono', 2: 'Stereo', 3: '2.1', 6: '5.1', 7: '6.1', 8: '7.1' };
  if (badge && channels <= 2) return '';
  return names[channels] ?? `${channels} ch`;
}

export function resolutionBadge(width: number, height: number): string {
  if (width >= 7000) return '8K';
  if (width >= 3200) return '4K';
  if (width >= 2300) return '1440p';
  if (width >= 1800) return '1080p';
  if (width >= 1200) return '720p';
  return `${height}p`;
}

const RELEASE_WORD =
  /(?:^|\s)(s\d{1,2}[ -]?e\d{1,3}|\d{1,2}x\d{2,3}|19\d\d|20\d\d|2160p|1440p|1080[pi]|720p|576p|480p|4k|8k|uhd|web-dl|webrip|bluray|bdrip|brrip|hdrip|hdtv|dvdrip|remux|x264|x265|h264|h265|hevc|avc)(?=\s|$)/gi;

/** The title and release tag (episode or year) read from a file name. */
export function titleAndTag(fileName: string): { title: string; tag: string | null } {
  const name = fileName.replace(/\.[a-z0-9]{2,5}$/i, '').replace(/ \(\d+\)$/, '');
  if (name.includes(' ')) return { title: name, tag: null };
  const spaced = name.replace(/[._]/g, ' ');
  for (const m of spaced.matchAll(RELEASE_WORD)) {
    const at = m.index + m[0].length - m[1].length;
    if (at === 0) continue;
    const title = spaced.slice(0, at).replace(/[\s\-–([]+$/, '');
    const release = m[1];
    let tag: string | null = null;
    if (/^(?:s\d|\d{1,2}x)/i.test(release)) tag = release.replace(/[ -]/g, '').toUpperCase();
    else if (/^(?:19|20)\d\d$/.test(release)) tag = release;
    return { title, tag };
  }
  return { title: spaced, tag: null };
}

export interface LabelledTrack {
  track: ProbeStream;
  label: TrackLabel;
}

/** Subtitles for the panel: the languages that matter first, then by name; `first` counts those languages'
 * tracks (the panel draws a divider after them). */
export function sortSubtitles(
  tracks: LabelledTrack[],
  languages: (string | null)[],
): { sorted: LabelledTrack[]; first: number } {
  const wanted = languages.filter((l): l is string => !!l);
  const rank = (t: LabelledTrack) => {
    const i = t.label.language ? wanted.indexOf(t.label.language) : -1;
    return i < 0 ? wanted.length : i;
  };
  const order = new Map(tracks.map((t, i) => [t, i]));
  const sorted = [...tracks].sort((a, b) => {
    const byName =
      a.label.name && b.label.name
        ? a.label.name.localeCompare(b.label.name)
        : Number(!a.label.name) - Number(!b.label.name);
    return (
      rank(a) - rank(b) ||
      byName ||
      Number(a.label.forced) - Number(b.label.forced) ||
      Number(a.label.sdh) - Number(b.label.sdh) ||
      a.label.detail.localeCompare(b.label.detail) ||
      (order.get(a) ?? 0) - (order.get(b) ?? 0)
    );
  });
  return { sorted, first: sorted.filter((t) => rank(t) < wanted.length).length };
}

/** The panel's search: name, detail or language code contain the text, case ignored. */
export function matchesSearch(t: LabelledTrack, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [t.label.name ?? '', t.label.detail, t.label.language ?? ''].some((s) => s.toLowerCase().includes(q));
}

import { markText } from '../../i18n/i18n';
import type { GrabberChange, GrabberProject, GrabberState } from '../../shell/contract.gen';

/** The settings of the grabber's wizard, as its fields hold them. */
export interface GrabberFields {
  startUrl: string;
  needsLogin: boolean;
  user: string;
  password: string;
  cookies: string;
  depth: number;
  sameSiteOnly: boolean;
  otherSitesDepth: number;
  include: string;
  exclude: string;
  maxPages: number;
  concurrency: number;
  preset: PresetKey;
  custom: string;
  minKb: number;
  maxKb: number;
}

export type PresetKey = 'all' | 'pictures' | 'audio' | 'video' | 'documents' | 'archives' | 'programs' | 'custom';

export interface Preset {
  key: PresetKey;
  label: string;
  extensions: readonly string[];
}

/** In display order; labels are translation keys. */
export const PRESETS: readonly Preset[] = [
  { key: 'all', label: markText('All files (every link that is not a web page)'), extensions: [] },
  {
    key: 'pictures',
    label: markText('All pictures'),
    extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff', 'svg', 'avif', 'heic'],
  },
  { key: 'audio', label: markText('Audio'), extensions: ['mp3', 'm4a', 'aac', 'flac', 'wav', 'ogg', 'opus', 'wma'] },
  { key: 'video', label: markText('Video'), extensions: ['mp4', 'mkv', 'avi', 'mov', 'webm', 'm4v', 'wmv', 'flv'] },
  {
    key: 'documents',
    label: markText('Documents'),
    extensions: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'odt', 'ods', 'rtf', 'txt', 'epub'],
  },
  { key: 'archives', label: markText('Archives'), extensions: ['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz'] },
  {
    key: 'programs',
    label: markText('Programs'),
    extensions: ['exe', 'msi', 'dmg', 'pkg', 'apk', 'deb', 'rpm', 'appimage'],
  },
  { key: 'custom', label: markText('Custom extensions:'), extensions: [] },
];

export const START_FIELDS: GrabberFields = {
  startUrl: 'https://',
  needsLogin: false,
  user: '',
  password: '',
  cookies: '',
  depth: 1,
  sameSiteOnly: true,
  otherSitesDepth: 0,
  include: '',
  exclude: '*logout*\n*?sort=*',
  maxPages: 200,
  concurrency: 4,
  preset: 'pictures',
  custom: 'jpg png pdf',
  minKb: 0,
  maxKb: 0,
};

const lines = (text: string) =>
  text
    .split(/\r?\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l !== '');

export function customTypes(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((t) => t.replace(/^\./, '').toLowerCase())
    .filter((t) => t !== '');
}

export function fileTypesOf(f: Pick<GrabberFields, 'preset' | 'custom'>): string[] {
  if (f.preset === 'custom') return customTypes(f.custom);
  return [...(PRESETS.find((p) => p.key === f.preset)?.extensions ?? [])];
}

/** The project the engine gets from the fields. */
export function projectOf(f: GrabberFields): GrabberProject {
  const cookies = f.cookies.trim();
  return {
    startUrl: f.startUrl.trim(),
    depth: f.depth,
    otherSitesDepth: f.sameSiteOnly ? 0 : f.otherSitesDepth,
    sameSiteOnly: f.sameSiteOnly,
    includePatterns: lines(f.include),
    excludePatterns: lines(f.exclude),
    fileTypes: fileTypesOf(f),
    minSizeKb: f.minKb,
    maxSizeKb: f.maxKb,
    maxPages: f.maxPages,
    concurrency: f.concurrency,
    user: f.needsLogin ? f.user : null,
    password: f.needsLogin ? f.password : null,
    cookies: cookies === '' ? null : cookies,
  };
}

const sortedKey = (types: readonly string[]) => [...types].sort().join(' ');

/** The preset whose list equals the types in any order; custom when none does. */
export function presetOf(types: readonly string[]): PresetKey {
  const key = sortedKey(types);
  if (key === '') return 'all';
  return PRESETS.find((p) => p.key !== 'all' && p.key !== 'custom' && sortedKey(p.extensions) === key)?.key ?? 'custom';
}

const within = (n: number, min: number, max: number) => Math.min(max, Math.max(min, Math.round(n)));

/** The fields a loaded project gives. */
export function fieldsOf(p: GrabberProject, before: GrabberFields): GrabberFields {
  const preset = presetOf(p.fileTypes);
  return {
    ...before,
    startUrl: p.startUrl === '' ? 'https://' : p.startUrl,
    depth: within(p.depth, 0, 20),
    sameSiteOnly: p.sameSiteOnly,
    otherSitesDepth: within(p.otherSitesDepth, 0, 5),
    include: p.includePatterns.join('\n'),
    exclude: p.excludePatterns.join('\n'),
    maxPages: p.maxPages === 0 ? 200 : within(p.maxPages, 1, 100000),
    concurrency: p.concurrency === 0 ? 4 : within(p.concurrency, 1, 16),
    minKb: within(p.minSizeKb, 0, 100_000_000),
    maxKb: within(p.maxSizeKb, 0, 100_000_000),
    needsLogin: p.user != null,
    user: p.user ?? '',
    password: '',
    cookies: p.cookies ?? '',
    preset,
    custom: preset === 'custom' ? p.fileTypes.join(' ') : before.custom,
  };
}

/** The save dialog's proposed name: the start page's host. */
export function suggestedName(startUrl: string): string {
  try {
    const host = new URL(startUrl.trim()).hostname;
    return `${host || 'site'}.jorvgrab`;
  } catch {
    return 'site.jorvgrab';
  }
}

/**
 * The run as the dialog holds it with a change applied: the change's counters, and its files after those
 * held. Null when the change starts past the held files (a notice was missed): the dialog then asks for the
 * files from the held count on. The held state is of another run when its id differs, and then counts as
 * holding nothing.
 */
export function withChange(held: GrabberState | null, change: GrabberChange): GrabberState | null {
  const files = held != null && held.id === change.id ? held.files : [];
  if (change.filesFrom > files.length) return null;
  return {
    id: change.id,
    running: change.running,
    pagesExplored: change.pagesExplored,
    pagesQueued: change.pagesQueued,
    files: files.concat(change.files.slice(files.length - change.filesFrom)),
    filesTotal: change.filesTotal,
    errors: change.errors,
    currentUrl: change.currentUrl,
    done: change.done,
    filesLimited: change.filesLimited,
  };
}

/**
 * Where the held run's next page of files starts, or null when it holds them all: answers and notices carry
 * a page at most, so a run that found more is read on from there.
 */
export function nextPage(held: GrabberState): number | null {
  return held.files.length < held.filesTotal ? held.files.length : null;
}

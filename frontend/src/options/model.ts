import { markText } from '../i18n/i18n';
import type { Hue } from '../theme/themes';
import type { Category, IntegrationStatus, Settings } from '../shell/contract.gen';

export type {
  Antivirus,
  Category,
  ProxyServer,
  ProxySettings,
  ServerLimit,
  SiteLogin,
  SocksServer,
  Sounds,
  ToolStatus,
} from '../shell/contract.gen';

/** What each page is given: the edited copy of the settings and how to change one of them. */
export interface EditProps {
  s: Settings;
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export type PageId =
  | 'general'
  | 'themes'
  | 'filetypes'
  | 'saveto'
  | 'downloads'
  | 'connection'
  | 'speed'
  | 'logins'
  | 'sounds'
  | 'antivirus'
  | 'browser';

export interface PageInfo {
  id: PageId;
  label: string;
  hint: string;
  icon: string;
  tint?: Hue;
}

export const PAGES: readonly PageInfo[] = [
  {
    id: 'general',
    label: markText('General'),
    hint: markText('How Jorv starts, what it watches and which windows it shows.'),
    icon: 'gear',
  },
  { id: 'themes', label: markText('Appearance'), hint: markText('Theme and toolbar.'), icon: 'half', tint: 'indigo' },
  {
    id: 'filetypes',
    label: markText('File Types'),
    hint: markText('Which browser downloads Jorv takes over.'),
    icon: 'docText',
    tint: 'orange',
  },
  {
    id: 'saveto',
    label: markText('Save To'),
    hint: markText('Where downloads are saved, by category.'),
    icon: 'folder',
    tint: 'blue',
  },
  {
    id: 'downloads',
    label: markText('Downloads'),
    hint: markText('Connections, retries and how files are written.'),
    icon: 'download',
    tint: 'green',
  },
  {
    id: 'connection',
    label: markText('Connection'),
    hint: markText("The proxy Jorv's downloads go through."),
    icon: 'globe',
    tint: 'teal',
  },
  {
    id: 'speed',
    label: markText('Speed'),
    hint: markText('A speed limit and a data quota.'),
    icon: 'gauge',
    tint: 'red',
  },
  {
    id: 'logins',
    label: markText('Site Logins'),
    hint: markText('User names and passwords for sites that ask for them.'),
    icon: 'key',
    tint: 'brown',
  },
  {
    id: 'sounds',
    label: markText('Sounds'),
    hint: markText('Sounds for finished, failed and queued downloads.'),
    icon: 'speaker',
    tint: 'pink',
  },
  {
    id: 'antivirus',
    label: markText('Antivirus'),
    hint: markText('Check every downloaded file with a scanner.'),
    icon: 'shield',
    tint: 'green',
  },
  {
    id: 'browser',
    label: markText('Browser Integration'),
    hint: markText('The browser extension and its connection to Jorv.'),
    icon: 'puzzle',
    tint: 'purple',
  },
];

export const PANE_KEY = 'jorv.options.pane';

export const isPageId = (id: unknown): id is PageId => typeof id === 'string' && PAGES.some((p) => p.id === id);

/** The page to start on: the one asked for, else the remembered one, else General. */
export function startPage(asked: unknown, remembered: string | null): PageId {
  if (isPageId(asked)) return asked;
  if (isPageId(remembered)) return remembered;
  return 'general';
}

type Json = Record<string, unknown>;
const text = (v: unknown) => JSON.stringify(v);

/** What the user changed: top-level keys (other than ui) and ui sub-keys whose JSON differs. */
export function changeSet(baselineRecord: object, editedRecord: object): { keys: string[]; ui: string[] } {
  const baseline = baselineRecord as Json;
  const edited = editedRecord as Json;
  const keys = new Set([...Object.keys(baseline), ...Object.keys(edited)]);
  keys.delete('ui');
  const changed = [...keys].filter((k) => text(baseline[k]) !== text(edited[k]));
  const bu = (baseline.ui ?? {}) as Json;
  const eu = (edited.ui ?? {}) as Json;
  const uiKeys = new Set([...Object.keys(bu), ...Object.keys(eu)]);
  const ui = [...uiKeys].filter((k) => text(bu[k]) !== text(eu[k]));
  return { keys: changed, ui };
}

export const isEmptyChange = (c: { keys: string[]; ui: string[] }) => c.keys.length === 0 && c.ui.length === 0;

/**
 * The patch the dialog sends: each top-level key the user changed, whole, and the ui entries they changed.
 * The engine lays it over the settings it holds, so a key changed elsewhere while the dialog was open stays.
 */
export function patchOf<T extends object>(editedRecord: T, changes: { keys: string[]; ui: string[] }): Partial<T> {
  const edited = editedRecord as Json;
  const patch: Json = {};
  for (const k of changes.keys) patch[k] = edited[k];
  const eu = (edited.ui ?? {}) as Json;
  const ui = changes.ui.filter((k) => k in eu);
  if (ui.length > 0) patch.ui = Object.fromEntries(ui.map((k) => [k, eu[k]]));
  return patch as Partial<T>;
}

/** White space and commas, the default list separators; site lists split at line breaks only. */
export const WORDS = /[\s,]+/;
export const LINES = /[\r\n]+/;

export function parseList(textValue: string, split: RegExp, entry: (s: string) => string = (s) => s): string[] {
  return textValue
    .split(split)
    .map((s) => s.trim())
    .filter((s) => s !== '')
    .map(entry)
    .filter((s) => s !== '');
}

/** An extension loses one leading dot and its capitals. */
export const extensionEntry = (s: string) => (s.startsWith('.') ? s.slice(1) : s).toLowerCase();
export const lowerEntry = (s: string) => s.toLowerCase();

export const sameList = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((x, i) => x === b[i]);

/** A new category's folder: the default folder and the name, joined with that folder's separator. */
export function categoryFolder(defaultDir: string, name: string): string {
  if (!defaultDir) return name;
  const sep = defaultDir.includes('\\') && !defaultDir.includes('/') ? '\\' : '/';
  return defaultDir.endsWith(sep) ? defaultDir + name : defaultDir + sep + name;
}

export const timeId = (prefix: string, now: number = Date.now()) => `${prefix}${now.toString(36)}`;

/** A category's detail line in the list. */
export function categoryDetail(c: Pick<Category, 'extensions' | 'sites'>): { text: string; translated: boolean } {
  if (c.extensions.length > 0) return { text: c.extensions.join(' '), translated: false };
  return { text: c.sites.length > 0 ? '(all types)' : '(everything else)', translated: true };
}

export interface AntivirusPreset {
  id: string;
  label: string;
  program: string;
  args: string;
}

const FILE_ARG = '"[File]"';
export const ANTIVIRUS_PRESETS: Record<'linux' | 'mac' | 'windows', AntivirusPreset[]> = {
  linux: [{ id: 'clamav-linux', label: 'ClamAV', program: '/usr/bin/clamscan', args: `--no-summary ${FILE_ARG}` }],
  mac: [
    {
      id: 'clamav-mac',
      label: 'ClamAV (Homebrew)',
      program: '/opt/homebrew/bin/clamscan',
      args: `--no-summary ${FILE_ARG}`,
    },
  ],
  windows: [
    {
      id: 'defender',
      label: 'Microsoft Defender',
      program: '%ProgramFiles%\\Windows Defender\\MpCmdRun.exe',
      args: `-Scan -ScanType 3 -File ${FILE_ARG} -DisableRemediation`,
    },
    {
      id: 'clamav-win',
      label: 'ClamAV',
      program: '%ProgramFiles%\\ClamAV\\clamscan.exe',
      args: `--no-summary ${FILE_ARG}`,
    },
    {
      id: 'eset',
      label: 'ESET command-line scanner',
      program: '%ProgramFiles%\\ESET\\ESET Security\\ecls.exe',
      args: `/clean-mode=none /no-quarantine ${FILE_ARG}`,
    },
  ],
};

/** The preset the scanner fields match, or '' for Custom. */
export function matchingPreset(presets: readonly AntivirusPreset[], program: string, args: string): string {
  const p = program.trim().toLowerCase();
  const a = args.trim();
  return presets.find((x) => x.program.toLowerCase() === p && x.args === a)?.id ?? '';
}

/** What the Browser page reads of integration_status's answer. */
export type BrowserCardsStatus = Pick<IntegrationStatus, 'hostPath' | 'hostExists' | 'browsers' | 'connected'>;

export type CardState = 'Connected' | 'Added' | 'Turned off' | 'Not added';

/** The state a browser card shows: Firefox's kind by name, every other browser on the Chrome card. */
export function cardState(status: BrowserCardsStatus, card: 'chrome' | 'firefox'): CardState {
  const isFirefox = (name: string) => name.toLowerCase().includes('firefox');
  if (status.connected.some((c) => isFirefox(c.browser) === (card === 'firefox'))) return 'Connected';
  const mine = status.browsers.filter((b) => b.detected && (b.id === 'firefox') === (card === 'firefox'));
  if (mine.some((b) => b.extensionInstalled && b.extensionEnabled)) return 'Added';
  if (mine.some((b) => b.extensionInstalled)) return 'Turned off';
  return 'Not added';
}

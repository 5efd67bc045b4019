/** The update dialog's reading of versions and release notes, and its download speed. */

export type GroupKind = 'new' | 'improved' | 'fixed';

export interface NoteGroup {
  kind?: GroupKind;
  title?: string;
  items: string[];
}

export interface Release {
  version?: string;
  date?: string;
  groups: NoteGroup[];
}

interface Version {
  core: [number, number, number];
  pre: string[];
}

const VERSION = /^v?(\d+)\.(\d+)(?:\.(\d+))?(?:-([0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*))?$/;

function readVersion(text: string): Version | null {
  const m = VERSION.exec(text.trim());
  if (!m) return null;
  return { core: [Number(m[1]), Number(m[2]), Number(m[3] ?? 0)], pre: m[4] ? m[4].split('.') : [] };
}

function comparePiece(a: string, b: string): number {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return Math.sign(Number(a) - Number(b));
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Semantic-version order: negative, zero or positive; null when either side cannot be read. */
export function compareVersions(a: string, b: string): number | null {
  const x = readVersion(a);
  const y = readVersion(b);
  if (!x || !y) return null;
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return Math.sign(x.core[i] - y.core[i]);
  // A release ranks above its pre-releases.
  if (!x.pre.length || !y.pre.length) return x.pre.length === y.pre.length ? 0 : x.pre.length ? -1 : 1;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const c = comparePiece(x.pre[i], y.pre[i]);
    if (c) return c;
  }
  return Math.sign(x.pre.length - y.pre.length);
}

const HEADING = /^(#{1,6})\s+(.*?)(?:\s+#+)?$/;
const TITLE_VERSION = /(?:^|\s)v?(\d+\.\d+(?:\.\d+)?(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?)/;
const DATE = /\d{4}-\d{2}-\d{2}/;
const BULLET = /^\s*(?:[-*+•]|\d+[.)])\s+(.*)$/;
const COMMENT = /^<!--.*-->$/;

const KINDS: Record<string, GroupKind> = {
  new: 'new',
  added: 'new',
  features: 'new',
  improved: 'improved',
  changed: 'improved',
  improvements: 'improved',
  fixed: 'fixed',
  fixes: 'fixed',
  'bug fixes': 'fixed',
};

/** Reads a release text (Markdown headings and bullets) into releases, groups and items. */
export function parseReleaseNotes(text: string): Release[] {
  const releases: Release[] = [];
  const release = () => releases[releases.length - 1] ?? (releases.push({ groups: [] }), releases[0]);
  const group = () => {
    const r = release();
    return r.groups[r.groups.length - 1] ?? (r.groups.push({ items: [] }), r.groups[0]);
  };
  for (const raw of text.replace(/\r\n?/g, '\n').split('\n')) {
    const line = raw.trimEnd();
    const trimmed = line.trim();
    if (!trimmed || COMMENT.test(trimmed)) continue;
    const heading = HEADING.exec(trimmed);
    if (heading && heading[2]) {
      const title = heading[2].trim();
      if (heading[1].length <= 2) {
        releases.push({ version: TITLE_VERSION.exec(title)?.[1], date: DATE.exec(title)?.[0], groups: [] });
      } else {
        const name = title.replace(/:$/, '');
        release().groups.push({ kind: KINDS[name.toLowerCase()], title: name, items: [] });
      }
      continue;
    }
    const g = group();
    const bullet = BULLET.exec(line);
    if (bullet) g.items.push(bullet[1].trim());
    else if (/^\s/.test(line) && g.items.length) g.items[g.items.length - 1] += ` ${trimmed}`;
    else g.items.push(trimmed);
  }
  for (const r of releases) r.groups = r.groups.filter((g) => g.items.length);
  return releases.filter((r) => r.groups.length);
}

/** The releases worth showing to someone running `installed`. */
export function releasesToShow(releases: Release[], installed: string): Release[] {
  const newer: Release[] = [];
  for (const r of releases) {
    const order = r.version === undefined ? null : compareVersions(r.version, installed);
    if (order === null) return releases;
    if (order > 0) newer.push(r);
  }
  return newer.length ? newer : releases.slice(0, 1);
}

/** An item that opens with a bold title ending in a colon shows only that title. */
export function itemText(item: string): string {
  const m = /^\*\*([^*]+?):\*\*|^\*\*([^*]+?)\*\*:/.exec(item);
  if (!m) return item;
  return (m[1] ?? m[2]).trim();
}

export interface SpeedState {
  sample: { at: number; bytes: number } | null;
  speed: number | null;
}

/** One progress payload into the smoothed speed: a rate from samples at least 100 ms apart. */
export function nextSpeed(
  state: SpeedState,
  progress: { downloaded: number; installing: boolean } | null,
  now: number,
): SpeedState {
  if (!progress || progress.installing) return { sample: null, speed: null };
  const prev = state.sample;
  if (!prev || now - prev.at < 100 || prev.bytes > progress.downloaded)
    return { sample: { at: now, bytes: progress.downloaded }, speed: state.speed };
  const rate = ((progress.downloaded - prev.bytes) * 1000) / (now - prev.at);
  return {
    sample: { at: now, bytes: progress.downloaded },
    speed: state.speed === null ? rate : 0.7 * state.speed + 0.3 * rate,
  };
}

/** Whole percent of a known total, at most 100; null without a total. */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.floor((downloaded / total) * 100));
}

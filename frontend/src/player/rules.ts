// The player's pure rules: clocks, where a seek may land, resume positions and the status line's parts.

/** "m:ss", or "h:mm:ss" from one hour; negative or not-a-number times are "0:00". */
export function formatTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export interface SeekStatus {
  status: string;
  ranges: [number, number][];
  canSeekAhead: boolean;
}

/** Where a jump to `target` lands: inside the media, and inside the first downloaded range when the
 * download cannot be read ahead. */
export function clampSeek(target: number, duration: number, status: SeekStatus | null): number {
  if (!Number.isFinite(duration) || duration <= 0) return Math.max(0, target);
  let t = Math.min(Math.max(target, 0), Math.max(0, duration - 0.2));
  if (status && !status.canSeekAhead && status.status !== 'completed') {
    const first = status.ranges[0];
    const reach = first && first[0] <= 0 ? first[1] * duration - 1 : 0;
    t = Math.max(0, Math.min(t, reach));
  }
  return t;
}

export const POSITIONS_KEY = 'jorv-player-positions';
const MAX_POSITIONS = 200;

type Positions = Record<string, number>;

function readPositions(storage: Pick<Storage, 'getItem'>): Positions {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(POSITIONS_KEY) ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Positions) : {};
  } catch {
    return {};
  }
}

/** Keeps floor(t) for the name only away from both ends; the oldest names go past 200. */
export function saveResume(storage: Pick<Storage, 'getItem' | 'setItem'>, name: string, t: number, d: number) {
  const all = readPositions(storage);
  delete all[name];
  if (t > 30 && d - t > Math.min(60, d * 0.05)) all[name] = Math.floor(t);
  const names = Object.keys(all);
  for (const old of names.slice(0, Math.max(0, names.length - MAX_POSITIONS))) delete all[old];
  storage.setItem(POSITIONS_KEY, JSON.stringify(all));
}

export function readResume(storage: Pick<Storage, 'getItem'>, name: string): number | null {
  const v = readPositions(storage)[name];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** The file name alone decides: remux needed, not needed, or up to the probe (MP4 family). */
export function remuxByName(name: string): 'remux' | 'direct' | 'probe' {
  const ext = name.toLowerCase().match(/\.([a-z0-9]+)$/)?.[1] ?? '';
  if (['webm', 'mp3', 'aac', 'flac', 'wav', 'ogg', 'oga', 'opus'].includes(ext)) return 'direct';
  if (['mp4', 'm4v', 'mov', 'm4a'].includes(ext)) return 'probe';
  return 'remux';
}

export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2];

/** The next speed up or down the list, without wrapping. */
export function stepSpeed(current: number, up: boolean): number {
  const i = SPEEDS.indexOf(current);
  const at = i < 0 ? SPEEDS.indexOf(1) : i;
  return SPEEDS[Math.min(SPEEDS.length - 1, Math.max(0, at + (up ? 1 : -1)))];
}

/** The download's share for the status mark, 0 to 100; null when the size is unknown. */
export function percentOf(downloaded: number, size: number | null, status: string): number | null {
  if (status === 'completed') return 100;
  if (!size) return null;
  return Math.min(100, Math.floor((downloaded / size) * 100));
}

export interface WatchView {
  time: number;
  duration: number;
  paused: boolean;
  seeking: boolean;
  ranges: [number, number][];
  /** Milliseconds on a steady clock. */
  now: number;
  /** Whether the remux's fetch loop is still running. */
  fetching: boolean;
}

export interface WatchState {
  ticks: number;
  stallSince: number | null;
  lastRestart: number;
}

export type WatchAction =
  { kind: 'none' } | { kind: 'nudge' } | { kind: 'jump'; to: number } | { kind: 'restart'; at: number };

export const newWatchState = (): WatchState => ({ ticks: 0, stallSince: null, lastRestart: -Infinity });

function aheadOf(ranges: [number, number][], t: number): number {
  const r = ranges.find(([from, to]) => from <= t + 0.5 && to > t);
  return r ? r[1] - t : 0;
}

/** One tick of the remux's watchdog (every 500 ms): a stuck seek is nudged, a small gap is jumped, and a
 * stall that lasts is escaped by a new run where the picture stands. */
export function watchTick(s: WatchState, v: WatchView): WatchAction {
  s.ticks++;
  const ahead = aheadOf(v.ranges, v.time);
  if (v.seeking && ahead > 0.5) return s.ticks % 2 === 0 ? { kind: 'nudge' } : { kind: 'none' };
  if (v.paused || v.seeking || ahead > 0.5 || (v.duration > 0 && v.duration - v.time < 0.5)) {
    s.stallSince = null;
    return { kind: 'none' };
  }
  const next = v.ranges.find(([from]) => from > v.time && from - v.time < 1);
  if (next) {
    s.stallSince = null;
    return { kind: 'jump', to: next[0] + 0.01 };
  }
  s.stallSince ??= v.now;
  const dataAhead = v.ranges.some(([, to]) => to > v.time + 1);
  if (v.now - s.stallSince >= 2000 && v.now - s.lastRestart >= 15000 && (!v.fetching || dataAhead)) {
    s.stallSince = null;
    s.lastRestart = v.now;
    return { kind: 'restart', at: v.time };
  }
  return { kind: 'none' };
}

export interface RecoveryState {
  /** The output has played more than a second past its run's start. */
  proven: boolean;
  restarts: number;
  encodeLevel: number;
  canEncodeVideo: boolean;
  time: number;
}

export type Recovery =
  { kind: 'restart'; at: number; restarts: number } | { kind: 'raise'; encodeLevel: number } | { kind: 'fail' };

/** What a media error while remuxing leads to: skip past the damaged spot in proven output (1, 2, 4, 8 and
 * 16 s), else encode more, else give up. */
export function recoverFrom(r: RecoveryState): Recovery {
  if (r.proven && r.restarts < 5) return { kind: 'restart', at: r.time + 2 ** r.restarts, restarts: r.restarts + 1 };
  if (r.encodeLevel === 0) return { kind: 'raise', encodeLevel: 1 };
  if (r.encodeLevel === 1 && r.canEncodeVideo) return { kind: 'raise', encodeLevel: 2 };
  return { kind: 'fail' };
}

export type KeyAction =
  | { kind: 'close' }
  | { kind: 'fraction'; tenths: number }
  | { kind: 'toggle' }
  | { kind: 'jump'; by: number }
  | { kind: 'home' }
  | { kind: 'volume'; by: number }
  | { kind: 'mute' }
  | { kind: 'fullscreen' }
  | { kind: 'subtitles' }
  | { kind: 'audio' }
  | { kind: 'speed'; up: boolean }
  | { kind: 'frame'; by: number }
  | { kind: 'escape' };

export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

const PLAIN_KEYS: Record<string, KeyAction> = {
  ' ': { kind: 'toggle' },
  k: { kind: 'toggle' },
  j: { kind: 'jump', by: -10 },
  l: { kind: 'jump', by: 10 },
  Home: { kind: 'home' },
  ArrowUp: { kind: 'volume', by: 0.05 },
  ArrowDown: { kind: 'volume', by: -0.05 },
  m: { kind: 'mute' },
  f: { kind: 'fullscreen' },
  c: { kind: 'subtitles' },
  a: { kind: 'audio' },
  '[': { kind: 'speed', up: false },
  ']': { kind: 'speed', up: true },
  ',': { kind: 'frame', by: -1 / 24 },
  '.': { kind: 'frame', by: 1 / 24 },
  Escape: { kind: 'escape' },
};

/** What a key press in the player window does; null leaves it to the page. */
export function keyAction(e: KeyPress): KeyAction | null {
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'w') return { kind: 'close' };
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (/^[0-9]$/.test(e.key)) return { kind: 'fraction', tenths: Number(e.key) };
  if (e.key === 'ArrowLeft' || e.key === 'ArrowRight')
    return { kind: 'jump', by: (e.key === 'ArrowLeft' ? -1 : 1) * (e.shiftKey ? 30 : 5) };
  return PLAIN_KEYS[e.key] ?? null;
}

/** The volume after a step, kept to whole percents within 0 to 1. */
export const stepVolume = (volume: number, by: number) =>
  Math.min(1, Math.max(0, Math.round((volume + by) * 100) / 100));

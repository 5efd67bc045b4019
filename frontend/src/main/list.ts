import { markText } from '../i18n/i18n';
import { percentOf } from '../format/format';
import { Rows, tallyOf } from '../shell/rows';
import type { DownloadInfo, QueueView } from '../shell/types';

export type ColumnId =
  'name' | 'queue' | 'size' | 'status' | 'timeLeft' | 'rate' | 'lastTry' | 'description' | 'saveTo';

export interface ColumnDef {
  id: ColumnId;
  title: string;
  width: number;
  min: number;
  right?: boolean;
  shown: boolean;
}

export const COLUMN_DEFS: readonly ColumnDef[] = [
  { id: 'name', title: markText('File Name'), width: 300, min: 120, shown: true },
  { id: 'queue', title: markText('Queue'), width: 112, min: 60, shown: true },
  { id: 'size', title: markText('Size'), width: 86, min: 50, right: true, shown: true },
  { id: 'status', title: markText('Status'), width: 200, min: 80, shown: true },
  { id: 'timeLeft', title: markText('Time Left'), width: 104, min: 50, shown: true },
  { id: 'rate', title: markText('Transfer Rate'), width: 96, min: 50, right: true, shown: true },
  { id: 'lastTry', title: markText('Last Try Date'), width: 110, min: 60, shown: true },
  { id: 'description', title: markText('Description'), width: 160, min: 60, shown: false },
  { id: 'saveTo', title: markText('Save To'), width: 240, min: 60, shown: false },
];

export const columnDef = (id: ColumnId) => COLUMN_DEFS.find((c) => c.id === id)!;

export interface Column {
  id: ColumnId;
  width: number;
  visible: boolean;
}

export function defaultColumns(): Column[] {
  return COLUMN_DEFS.map((c) => ({ id: c.id, width: c.width, visible: c.shown }));
}

/** A saved layout made safe to draw: known ids once each, widths at least the minimum, `name` shown, the rest appended. */
export function normaliseColumns(saved: unknown): Column[] {
  const out: Column[] = [];
  if (Array.isArray(saved)) {
    for (const entry of saved) {
      if (!entry || typeof entry !== 'object') continue;
      const { id, width, visible } = entry as Record<string, unknown>;
      const def = COLUMN_DEFS.find((c) => c.id === id);
      if (!def || out.some((c) => c.id === id)) continue;
      const w = typeof width === 'number' && Number.isFinite(width) && width > 0 ? width : def.width;
      out.push({ id: def.id, width: Math.max(def.min, w), visible: def.id === 'name' ? true : visible !== false });
    }
  }
  for (const def of COLUMN_DEFS)
    if (!out.some((c) => c.id === def.id)) out.push({ id: def.id, width: def.width, visible: def.shown });
  return out;
}

export type SortDir = 'asc' | 'desc';
export type Sort = { col: ColumnId; dir: SortDir } | null;

export function readSort(v: unknown): Sort {
  if (!v || typeof v !== 'object') return null;
  const { col, dir } = v as Record<string, unknown>;
  if (!COLUMN_DEFS.some((c) => c.id === col) || (dir !== 'asc' && dir !== 'desc')) return null;
  return { col: col as ColumnId, dir };
}

/** A header click: ascending, then descending, then no sort. */
export function nextSort(sort: Sort, col: ColumnId): Sort {
  if (!sort || sort.col !== col) return { col, dir: 'asc' };
  return sort.dir === 'asc' ? { col, dir: 'desc' } : null;
}

export const STATUS_ORDER: Record<string, number> = {
  downloading: 0,
  connecting: 1,
  processing: 2,
  queued: 3,
  stopped: 4,
  failed: 5,
  completed: 6,
};

const UNKNOWN_ETA = 2 ** 53 - 1;

export function sortKey(col: ColumnId, d: DownloadInfo, queueNames: ReadonlyMap<string, string>): number | string {
  switch (col) {
    case 'name':
      return d.fileName.toLowerCase();
    case 'queue':
      return d.queueId ? (queueNames.get(d.queueId) ?? '') : '';
    case 'size':
      return d.size ?? -1;
    case 'status':
      return (STATUS_ORDER[d.status] ?? 7) * 1000 + 100 - (percentOf(d) ?? 0);
    case 'timeLeft':
      return d.eta ?? UNKNOWN_ETA;
    case 'rate':
      return d.speed;
    case 'lastTry':
      return d.lastTryAt ?? 0;
    case 'description':
      return d.description.toLowerCase();
    case 'saveTo':
      return d.saveDir.toLowerCase();
  }
}

export function isActiveStatus(s: string) {
  return s === 'connecting' || s === 'downloading' || s === 'processing';
}
export const isResumable = (d: Pick<DownloadInfo, 'status'>) =>
  d.status === 'stopped' || d.status === 'failed' || d.status === 'queued';
export const isStoppable = (d: Pick<DownloadInfo, 'status'>) => isActiveStatus(d.status) || d.status === 'queued';

export function matchesNode(node: string, d: DownloadInfo): boolean {
  if (node === 'all') return true;
  if (node === 'unfinished') return d.status !== 'completed';
  if (node === 'finished') return d.status === 'completed';
  if (node === 'queues') return !!d.queueId;
  if (node.startsWith('cat:')) return d.category === node.slice(4);
  if (node.startsWith('queue:')) return d.queueId === node.slice(6);
  return false;
}

/** `needle` is the trimmed, lower-cased search text. */
export function matchesSearch(needle: string, d: DownloadInfo): boolean {
  if (!needle) return true;
  return `${d.fileName}\0${d.url}\0${d.description}`.toLowerCase().includes(needle);
}

export interface ViewInputs {
  downloads: ReadonlyMap<number, DownloadInfo>;
  node: string;
  search: string;
  sort: Sort;
  queues: readonly QueueView[];
  /** Only rows up to this id, while the list is still coming in id order. */
  upTo?: number;
}

/** The view in which the list's first stretch, in id order, is already its first screen. */
export function plainView(node: string, search: string, sort: Sort): boolean {
  return node === 'all' && !search.trim() && !sort;
}

export interface ListView {
  ids: number[];
  /** Sort key by id, for the shown rows; empty without a sort. */
  keys: Map<number, number | string>;
  inputs: ViewInputs;
}

function compareKeys(a: number | string, b: number | string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function sameShape(a: ViewInputs, b: ViewInputs): boolean {
  return (
    a.node === b.node &&
    a.search === b.search &&
    a.sort?.col === b.sort?.col &&
    a.sort?.dir === b.sort?.dir &&
    a.queues === b.queues &&
    a.upTo === b.upTo
  );
}

function order(sort: Sort, keys: ReadonlyMap<number, number | string>): (a: number, b: number) => number {
  if (!sort) return (a, b) => a - b;
  const sign = sort.dir === 'asc' ? 1 : -1;
  return (a, b) => sign * compareKeys(keys.get(a)!, keys.get(b)!) || a - b;
}

/**
 * The previous view with only the `touched` rows looked at again: a row that left, came or changed its
 * key is taken out and merged back in order, and the rest keep their places. The previous view's key
 * map is taken over, so `prev` must not be used again.
 */
function patchView(inputs: ViewInputs, prev: ListView, touched: ReadonlySet<number>): ListView {
  const { downloads, node, sort, queues, upTo = Infinity } = inputs;
  const needle = inputs.search.trim().toLowerCase();
  const names = new Map(queues.map((q) => [q.id, q.name]));
  const keys = prev.keys as Map<number, number | string>;
  const out = new Set<number>();
  const back: number[] = [];
  for (const id of touched) {
    const d = downloads.get(id);
    const shown = !!d && d.id <= upTo && matchesNode(node, d) && matchesSearch(needle, d);
    const key = shown ? (sort ? sortKey(sort.col, d, names) : d.id) : undefined;
    const was = keys.has(id);
    if (was === shown && (!shown || keys.get(id) === key)) continue;
    if (was) out.add(id);
    if (shown) {
      keys.set(id, key!);
      back.push(id);
    } else keys.delete(id);
  }
  if (out.size === 0 && back.length === 0) return { ids: prev.ids, keys, inputs };
  const cmp = order(sort, keys);
  back.sort(cmp);
  const ids: number[] = [];
  let j = 0;
  for (const id of prev.ids) {
    if (out.has(id)) continue;
    while (j < back.length && cmp(back[j], id) < 0) ids.push(back[j++]);
    ids.push(id);
  }
  while (j < back.length) ids.push(back[j++]);
  return { ids, keys, inputs };
}

/**
 * The rows of the list. When only the records changed and no shown row changed membership or sort key,
 * the previous order is kept so a progress tick does not re-sort. When the records can tell which rows
 * changed since the previous view, only those are looked at.
 */
export function computeView(inputs: ViewInputs, prev: ListView | null): ListView {
  if (prev && sameShape(inputs, prev.inputs) && inputs.downloads instanceof Rows) {
    const touched = inputs.downloads.changedSince(prev.inputs.downloads);
    if (touched && touched.size <= Math.max(64, prev.ids.length / 8)) return patchView(inputs, prev, touched);
  }
  const { downloads, node, sort, queues, upTo = Infinity } = inputs;
  const needle = inputs.search.trim().toLowerCase();
  const names = new Map(queues.map((q) => [q.id, q.name]));
  const ids: number[] = [];
  const keys = new Map<number, number | string>();
  for (const d of downloads.values()) {
    if (d.id > upTo || !matchesNode(node, d) || !matchesSearch(needle, d)) continue;
    ids.push(d.id);
    keys.set(d.id, sort ? sortKey(sort.col, d, names) : d.id);
  }
  if (
    prev &&
    sameShape(inputs, prev.inputs) &&
    prev.ids.length === ids.length &&
    ids.every((id) => prev.keys.has(id) && prev.keys.get(id) === keys.get(id))
  ) {
    return { ids: prev.ids, keys, inputs };
  }
  ids.sort(order(sort, keys));
  return { ids, keys, inputs };
}

export interface Selection {
  selected: number[];
  anchor: number | null;
}

/** A left click on a row, with the keys held. */
export function clickSelect(
  sel: Selection,
  id: number,
  view: readonly number[],
  mods: { shift: boolean; toggle: boolean },
): Selection {
  if (mods.shift && sel.anchor !== null && view.includes(sel.anchor)) {
    const a = view.indexOf(sel.anchor);
    const b = view.indexOf(id);
    const range = view.slice(Math.min(a, b), Math.max(a, b) + 1);
    if (a > b) range.reverse();
    const selected = mods.toggle ? [...sel.selected.filter((x) => !range.includes(x)), ...range] : range;
    return { selected, anchor: sel.anchor };
  }
  if (mods.toggle) {
    const selected = sel.selected.includes(id) ? sel.selected.filter((x) => x !== id) : [...sel.selected, id];
    return { selected, anchor: id };
  }
  return { selected: [id], anchor: id };
}

export type MoveKey = 'ArrowDown' | 'ArrowUp' | 'PageDown' | 'PageUp' | 'Home' | 'End';

/** A move key on the list: the new selection and the row to scroll to, or null when the list is empty. */
export function keySelect(
  sel: Selection,
  view: readonly number[],
  key: MoveKey,
  pageRows: number,
  shift: boolean,
): (Selection & { target: number }) | null {
  if (view.length === 0) return null;
  const last = sel.selected.length ? view.indexOf(sel.selected[sel.selected.length - 1]) : -1;
  const page = Math.max(1, pageRows - 1);
  let to: number;
  if (last < 0 && (key === 'ArrowDown' || key === 'ArrowUp')) to = 0;
  else
    switch (key) {
      case 'ArrowDown':
        to = last + 1;
        break;
      case 'ArrowUp':
        to = last - 1;
        break;
      case 'PageDown':
        to = Math.max(last, 0) + page;
        break;
      case 'PageUp':
        to = Math.max(last, 0) - page;
        break;
      case 'Home':
        to = 0;
        break;
      case 'End':
        to = view.length - 1;
        break;
    }
  to = Math.max(0, Math.min(view.length - 1, to));
  const target = view[to];
  if (shift && sel.anchor !== null && view.includes(sel.anchor)) {
    const a = view.indexOf(sel.anchor);
    const range = view.slice(Math.min(a, to), Math.max(a, to) + 1);
    if (a > to) range.reverse();
    return { selected: range, anchor: sel.anchor, target };
  }
  return { selected: [target], anchor: target, target };
}

export { optionsTab, parseMenuAction, type MenuCall } from './menuActions';

export const QUEUE_COLOURS = ['#0a84ff', '#30d158', '#bf5af2', '#ff9f0a', '#40c8e0', '#ac8e68'];

export function queueColour(queues: readonly QueueView[], id: string): string {
  const i = queues.findIndex((q) => q.id === id);
  return QUEUE_COLOURS[Math.max(0, i) % QUEUE_COLOURS.length];
}

/** The time a queue that is not running waits for to start by its schedule, or null where nothing will start it. */
export function scheduledStart(q: QueueView | undefined): string | null {
  // The test bridge's queues may come without a schedule.
  return q && !q.running && q.schedule?.startEnabled ? q.schedule.startTime : null;
}

/** The sidebar counts: all, unfinished, finished, per category and per queue. */
export function nodeCounts(downloads: ReadonlyMap<number, DownloadInfo>): Map<string, number> {
  return new Map(tallyOf(downloads.values()).nodes);
}

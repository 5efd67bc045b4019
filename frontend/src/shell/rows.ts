import type { DownloadInfo } from './types';

// The downloads as a window holds them. A change event touches a few rows of a list that may hold a
// hundred thousand, so one table changes in place and each change publishes a new face of it: the store's
// subscribers still see a new value, and the work of a change follows the rows it touched. Each face
// can tell which ids changed since an earlier face of the same table, for those who keep derived state.

/** How many changes a table remembers; a face older than that is told "cannot tell" and recomputes. */
const LOG_KEEP = 64;

/** The sidebar's and the status bar's figures over all rows. */
export interface Tally {
  /** all, unfinished, finished, cat:<id>, queue:<id>; nodes without rows are absent. */
  nodes: ReadonlyMap<string, number>;
  active: number;
  queued: number;
  /** Sum of the speeds of the downloading rows. */
  rate: number;
}

const isActive = (s: string) => s === 'connecting' || s === 'downloading' || s === 'processing';

function nodesOf(d: DownloadInfo): string[] {
  const out = ['all', d.status === 'completed' ? 'finished' : 'unfinished', `cat:${d.category}`];
  if (d.queueId) out.push(`queue:${d.queueId}`);
  return out;
}

// The node counts are copied only once one of them changes, so a progress tick keeps the same map and
// the sidebar that shows it does not draw again.
class Counter {
  nodes: ReadonlyMap<string, number>;
  private own: Map<string, number> | null = null;
  active: number;
  queued: number;
  rate: number;
  constructor(from?: Tally) {
    this.nodes = from?.nodes ?? new Map();
    this.active = from?.active ?? 0;
    this.queued = from?.queued ?? 0;
    this.rate = from?.rate ?? 0;
  }
  /** Takes `old` out and puts `d` in; either may be absent. */
  replace(old: DownloadInfo | undefined, d: DownloadInfo | undefined) {
    const before = old ? nodesOf(old) : [];
    const after = d ? nodesOf(d) : [];
    if (before.join('\0') !== after.join('\0')) {
      for (const k of before) this.bump(k, -1);
      for (const k of after) this.bump(k, 1);
    }
    if (old) this.figures(old, -1);
    if (d) this.figures(d, 1);
  }
  private bump(k: string, sign: 1 | -1) {
    this.own ??= new Map(this.nodes);
    this.nodes = this.own;
    const n = (this.own.get(k) ?? 0) + sign;
    if (n > 0) this.own.set(k, n);
    else this.own.delete(k);
  }
  private figures(d: DownloadInfo, sign: 1 | -1) {
    if (isActive(d.status)) this.active += sign;
    if (d.status === 'queued') this.queued += sign;
    if (d.status === 'downloading') this.rate += sign * d.speed;
  }
  done(): Tally {
    return { nodes: this.nodes, active: this.active, queued: this.queued, rate: this.rate };
  }
}

/** The figures of a whole set of rows. */
export function tallyOf(rows: Iterable<DownloadInfo>): Tally {
  const c = new Counter();
  for (const d of rows) c.replace(undefined, d);
  return c.done();
}

class Table {
  map = new Map<number, DownloadInfo>();
  version = 0;
  log: { version: number; ids: number[] }[] = [];
  tally: Tally = tallyOf([]);
}

export class Rows implements ReadonlyMap<number, DownloadInfo> {
  private constructor(
    private readonly table: Table,
    readonly version: number,
  ) {}

  static of(list: Iterable<DownloadInfo>): Rows {
    const t = new Table();
    for (const d of list) t.map.set(d.id, d);
    t.tally = tallyOf(t.map.values());
    return new Rows(t, 0);
  }

  get size() {
    return this.table.map.size;
  }
  get(id: number) {
    return this.table.map.get(id);
  }
  has(id: number) {
    return this.table.map.has(id);
  }
  keys() {
    return this.table.map.keys();
  }
  values() {
    return this.table.map.values();
  }
  entries() {
    return this.table.map.entries();
  }
  forEach(fn: (value: DownloadInfo, key: number, map: ReadonlyMap<number, DownloadInfo>) => void) {
    for (const [k, v] of this.table.map) fn(v, k, this);
  }
  [Symbol.iterator]() {
    return this.table.map[Symbol.iterator]();
  }

  get tally(): Tally {
    return this.table.tally;
  }

  /**
   * The rows with `put` set and `removed` taken out, as a new face of the same table; this face then
   * shows the new rows too, as every face of a table shows its newest state.
   */
  change(put: readonly DownloadInfo[], removed: Iterable<number>): Rows {
    const t = this.table;
    const counter = new Counter(t.tally);
    const ids: number[] = [];
    for (const d of put) {
      counter.replace(t.map.get(d.id), d);
      t.map.set(d.id, d);
      ids.push(d.id);
    }
    for (const id of removed) {
      const old = t.map.get(id);
      if (!old) continue;
      counter.replace(old, undefined);
      t.map.delete(id);
      ids.push(id);
    }
    t.tally = counter.done();
    t.version++;
    t.log.push({ version: t.version, ids });
    if (t.log.length > LOG_KEEP) t.log.shift();
    return new Rows(t, t.version);
  }

  /** The ids put or removed since `earlier`, a face of the same table; null when that cannot be told. */
  changedSince(earlier: ReadonlyMap<number, DownloadInfo>): ReadonlySet<number> | null {
    if (!(earlier instanceof Rows) || earlier.table !== this.table) return null;
    const t = this.table;
    if (this.version !== t.version || earlier.version > this.version) return null;
    const out = new Set<number>();
    if (earlier.version === this.version) return out;
    const first = t.log[0];
    if (!first || first.version > earlier.version + 1) return null;
    for (const entry of t.log) if (entry.version > earlier.version) for (const id of entry.ids) out.add(id);
    return out;
  }
}

/** The rows `downloads` holds as a table the store can change in place. */
export function asRows(downloads: ReadonlyMap<number, DownloadInfo>): Rows {
  return downloads instanceof Rows ? downloads : Rows.of(downloads.values());
}

/** The figures of `downloads`: kept up to date by a table, counted for any other map. */
export function tallyOfMap(downloads: ReadonlyMap<number, DownloadInfo>): Tally {
  return downloads instanceof Rows ? downloads.tally : tallyOf(downloads.values());
}

import { describe, expect, it } from 'vitest';
import { computeView, nodeCounts, type Sort } from '../src/main/list';
import { Rows, tallyOf } from '../src/shell/rows';
import type { DownloadInfo, DownloadStatus, QueueView } from '../src/shell/types';
import { sampleDownload } from './fixtures/downloads.mjs';

const dl = sampleDownload;

// A small deterministic generator, so a failure names the seed that shows it.
function random(seed: number) {
  let s = seed >>> 0;
  return (n: number) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

const STATUSES: DownloadStatus[] = ['stopped', 'queued', 'connecting', 'downloading', 'completed', 'failed'];
const QUEUES: QueueView[] = [{ id: 'main', name: 'Main' } as QueueView, { id: 'q2', name: 'Zeta' } as QueueView];

function randomRow(id: number, r: (n: number) => number): DownloadInfo {
  return dl(id, {
    status: STATUSES[r(STATUSES.length)],
    speed: r(4) * 1000,
    size: r(3) === 0 ? null : r(500),
    fileName: `n${r(20)}.bin`,
    category: ['general', 'video', 'music'][r(3)],
    queueId: [null, 'main', 'q2'][r(3)],
    description: r(5) === 0 ? 'movie night' : '',
  });
}

describe('rows changed in place', () => {
  // Each step changes a few rows; the view patched from the previous one must equal the view computed
  // from scratch, and the running figures the figures counted from scratch.
  const shapes: [string, string, Sort][] = [
    ['all', '', null],
    ['all', '', { col: 'rate', dir: 'desc' }],
    ['unfinished', '', { col: 'status', dir: 'asc' }],
    ['cat:video', '', { col: 'name', dir: 'asc' }],
    ['queue:q2', '', { col: 'queue', dir: 'desc' }],
    ['all', 'movie', { col: 'size', dir: 'asc' }],
  ];
  it.each(shapes)('node %s, search %o, sort %o', (node, search, sort) => {
    for (const seed of [1, 2, 3]) {
      const r = random(seed);
      let rows = Rows.of(Array.from({ length: 300 }, (_, i) => randomRow(i + 1, r)));
      let view = computeView({ downloads: rows, node, search, sort, queues: QUEUES }, null);
      let next = 301;
      for (let step = 0; step < 200; step++) {
        const put: DownloadInfo[] = [];
        const removed: number[] = [];
        for (let k = r(6); k > 0; k--) put.push(randomRow(1 + r(next), r));
        if (r(4) === 0) put.push(randomRow(next++, r));
        if (r(5) === 0) removed.push(1 + r(next));
        rows = rows.change(put, removed);
        view = computeView({ downloads: rows, node, search, sort, queues: QUEUES }, view);
        const fresh = computeView({ downloads: new Map(rows), node, search, sort, queues: QUEUES }, null);
        expect(view.ids, `seed ${seed} step ${step}`).toEqual(fresh.ids);
        expect(rows.tally).toEqual(tallyOf(new Map(rows).values()));
      }
    }
  });

  it('a face tells what changed since an earlier one, and cannot tell for a stranger or a stale face', () => {
    const a = Rows.of([dl(1), dl(2)]);
    const b = a.change([dl(2, { downloaded: 5 })], []);
    const c = b.change([dl(3)], [1]);
    expect([...c.changedSince(a)!].sort()).toEqual([1, 2, 3]);
    expect([...c.changedSince(b)!]).toEqual([3, 1]);
    expect(c.changedSince(c)!.size).toBe(0);
    expect(c.changedSince(new Map(c))).toBeNull();
    expect(b.changedSince(a)).toBeNull(); // b is stale: its table has moved on to c
    expect(c.changedSince(Rows.of([dl(1)]))).toBeNull();
    // Every face shows the newest rows.
    expect([...a.keys()]).toEqual([2, 3]);
    expect(nodeCounts(c).get('all')).toBe(2);
  });

  it('a face older than the remembered changes is told it cannot be patched', () => {
    const first = Rows.of([dl(1)]);
    let rows = first;
    for (let i = 0; i < 100; i++) rows = rows.change([dl(1, { downloaded: i })], []);
    expect(rows.changedSince(first)).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import {
  clickSelect,
  computeView,
  defaultColumns,
  keySelect,
  matchesNode,
  nextSort,
  normaliseColumns,
  optionsTab,
  parseMenuAction,
  plainView,
  sortKey,
  type ColumnId,
  type Sort,
} from '../src/main/list';
import type { DownloadInfo, QueueView } from '../src/shell/types';
import { sampleDownload } from './fixtures/downloads.mjs';

const dl = sampleDownload;
const queue = (id: string, name: string) =>
  ({ id, name, builtin: false, running: false, items: [] }) as unknown as QueueView;

describe('column normalisation', () => {
  const defaults = defaultColumns();
  it.each([
    ['nothing saved', undefined, defaults],
    ['not a list', { name: 1 }, defaults],
    [
      'unknown and repeated ids dropped, name forced visible, missing columns appended',
      [
        { id: 'size', width: 70, visible: false },
        { id: 'bogus', width: 50, visible: true },
        { id: 'name', width: 400, visible: false },
        { id: 'size', width: 300, visible: true },
      ],
      [
        { id: 'size', width: 70, visible: false },
        { id: 'name', width: 400, visible: true },
        ...defaults.filter((c) => c.id !== 'size' && c.id !== 'name'),
      ],
    ],
    [
      'widths: below minimum raised, missing or zero takes the default',
      [
        { id: 'name', width: 10, visible: true },
        { id: 'queue', width: 0, visible: true },
        { id: 'status', visible: true },
        { id: 'saveTo', width: 250, visible: true },
      ],
      [
        { id: 'name', width: 120, visible: true },
        { id: 'queue', width: 112, visible: true },
        { id: 'status', width: 200, visible: true },
        { id: 'saveTo', width: 250, visible: true },
        ...defaults.filter((c) => !['name', 'queue', 'status', 'saveTo'].includes(c.id)),
      ],
    ],
  ])('%s', (_, saved, want) => {
    expect(normaliseColumns(saved)).toEqual(want);
  });
});

describe('sort key', () => {
  const names = new Map([['q1', 'Nightly']]);
  it.each<[ColumnId, Partial<DownloadInfo>, number | string]>([
    ['name', { fileName: 'ReadMe.TXT' }, 'readme.txt'],
    ['queue', { queueId: 'q1' }, 'Nightly'],
    ['queue', { queueId: 'gone' }, ''],
    ['queue', { queueId: null }, ''],
    ['size', { size: null }, -1],
    ['size', { size: 5 }, 5],
    ['status', { status: 'downloading', size: 200, downloaded: 50 }, 75],
    ['status', { status: 'downloading', size: null, downloaded: 50 }, 100],
    ['status', { status: 'completed', size: 100, downloaded: 100 }, 6000],
    ['status', { status: 'queued', size: 0 }, 3100],
    ['timeLeft', { eta: null }, 2 ** 53 - 1],
    ['timeLeft', { eta: 30 }, 30],
    ['rate', { speed: 1234 }, 1234],
    ['lastTry', { lastTryAt: null }, 0],
    ['description', { description: 'Big ISO' }, 'big iso'],
    ['saveTo', { saveDir: '/Home/X' }, '/home/x'],
  ])('%s of %o is %o', (col, extra, want) => {
    expect(sortKey(col, dl(1, extra), names)).toBe(want);
  });

  it('header clicks cycle ascending, descending, none', () => {
    let s: Sort = null;
    const seen: Sort[] = [];
    for (let i = 0; i < 3; i++) seen.push((s = nextSort(s, 'size')));
    expect(seen).toEqual([{ col: 'size', dir: 'asc' }, { col: 'size', dir: 'desc' }, null]);
    expect(nextSort({ col: 'size', dir: 'desc' }, 'name')).toEqual({ col: 'name', dir: 'asc' });
  });
});

describe('view filters', () => {
  const rows = [
    dl(1, { status: 'completed', category: 'video', queueId: 'main' }),
    dl(2, { status: 'downloading', category: 'music' }),
    dl(3, { status: 'failed', category: 'video', queueId: 'q-1' }),
  ];
  it.each([
    ['all', [1, 2, 3]],
    ['unfinished', [2, 3]],
    ['finished', [1]],
    ['queues', [1, 3]],
    ['cat:video', [1, 3]],
    ['cat:programs', []],
    ['queue:q-1', [3]],
    ['queue:main', [1]],
    ['nonsense', []],
  ])('node %s', (node, want) => {
    expect(rows.filter((d) => matchesNode(node, d)).map((d) => d.id)).toEqual(want);
  });

  const map = new Map(
    [
      dl(5, { fileName: 'Movie.MKV', size: 10 }),
      dl(2, { url: 'https://cdn.example/Movie-trailer', size: 10 }),
      dl(9, { description: 'the movie soundtrack', size: 30 }),
      dl(4, { fileName: 'notes.txt', size: 10 }),
    ].map((d) => [d.id, d]),
  );
  it.each<[string, Sort, number[]]>([
    ['', null, [2, 4, 5, 9]],
    ['  MOVIE ', null, [2, 5, 9]],
    ['movie', { col: 'size', dir: 'asc' }, [2, 5, 9]],
    ['movie', { col: 'size', dir: 'desc' }, [9, 2, 5]],
    ['', { col: 'size', dir: 'desc' }, [9, 2, 4, 5]],
    ['nothing like it', null, []],
  ])('search %o sorted %o', (search, sort, want) => {
    expect(computeView({ downloads: map, node: 'all', search, sort, queues: [] }, null).ids).toEqual(want);
  });

  it('a change that moves no sort key keeps the order; one that does re-sorts', () => {
    const queues = [queue('q1', 'A')];
    const sort: Sort = { col: 'rate', dir: 'desc' };
    const a = new Map([dl(1, { speed: 10 }), dl(2, { speed: 10 }), dl(3, { speed: 5 })].map((d) => [d.id, d]));
    const first = computeView({ downloads: a, node: 'all', search: '', sort, queues }, null);
    expect(first.ids).toEqual([1, 2, 3]);
    const b = new Map(a);
    b.set(3, { ...a.get(3)!, downloaded: 50 });
    const same = computeView({ downloads: b, node: 'all', search: '', sort: { ...sort }, queues }, first);
    expect(same.ids).toBe(first.ids);
    const c = new Map(b);
    c.set(3, { ...b.get(3)!, speed: 50 });
    expect(computeView({ downloads: c, node: 'all', search: '', sort, queues }, same).ids).toEqual([3, 1, 2]);
    const d = new Map(c);
    d.delete(1);
    expect(computeView({ downloads: d, node: 'all', search: '', sort: null, queues }, null).ids).toEqual([2, 3]);
  });

  it('while the list is still coming, rows past the last one in are left out until their stretch arrives', () => {
    // 9 came early through a change event; 5 is the last row of the stretches so far.
    const first = computeView({ downloads: map, node: 'all', search: '', sort: null, queues: [], upTo: 5 }, null);
    expect(first.ids).toEqual([2, 4, 5]);
    const all = computeView({ downloads: map, node: 'all', search: '', sort: null, queues: [] }, first);
    expect(all.ids).toEqual([2, 4, 5, 9]);
  });

  it.each<[string, string, Sort, boolean]>([
    ['all', '', null, true],
    ['all', '  ', null, true],
    ['all', 'x', null, false],
    ['finished', '', null, false],
    ['all', '', { col: 'name', dir: 'asc' }, false],
  ])('node %s, search %o, sort %o: the first stretch is the first screen: %s', (node, search, sort, want) => {
    expect(plainView(node, search, sort)).toBe(want);
  });
});

describe('selection', () => {
  const view = [4, 8, 15, 16, 23];
  it.each([
    ['plain click', { selected: [4, 8], anchor: 4 }, 15, {}, { selected: [15], anchor: 15 }],
    ['shift click down', { selected: [8], anchor: 8 }, 16, { shift: true }, { selected: [8, 15, 16], anchor: 8 }],
    ['shift click up', { selected: [16], anchor: 16 }, 4, { shift: true }, { selected: [16, 15, 8, 4], anchor: 16 }],
    [
      'ctrl+shift adds the range',
      { selected: [23], anchor: 4 },
      8,
      { shift: true, toggle: true },
      { selected: [23, 4, 8], anchor: 4 },
    ],
    ['ctrl toggles off', { selected: [4, 8], anchor: 4 }, 8, { toggle: true }, { selected: [4], anchor: 8 }],
    ['ctrl toggles on', { selected: [4], anchor: 4 }, 23, { toggle: true }, { selected: [4, 23], anchor: 23 }],
  ])('%s', (_, sel, id, mods, want) => {
    expect(clickSelect(sel, id, view, { shift: false, toggle: false, ...mods })).toEqual(want);
  });

  it.each([
    ['down from nothing', { selected: [], anchor: null }, 'ArrowDown', false, [4], 4],
    ['up from nothing', { selected: [], anchor: null }, 'ArrowUp', false, [4], 4],
    ['down from the last selected', { selected: [4, 15], anchor: 4 }, 'ArrowDown', false, [16], 16],
    ['up stops at the top', { selected: [4], anchor: 4 }, 'ArrowUp', false, [4], 4],
    ['page down by rows minus one', { selected: [4], anchor: 4 }, 'PageDown', false, [15], 15],
    ['end with shift selects the range', { selected: [8], anchor: 8 }, 'End', true, [8, 15, 16, 23], 23],
    ['home with shift, target last', { selected: [15], anchor: 15 }, 'Home', true, [15, 8, 4], 4],
  ] as const)('%s', (_, sel, key, shift, want, target) => {
    const r = keySelect({ selected: [...sel.selected], anchor: sel.anchor }, view, key, 3, shift)!;
    expect(r.selected).toEqual(want);
    expect(r.target).toBe(target);
  });
});

describe('menu actions', () => {
  it.each([
    ['add-url', { action: 'addUrl' }],
    ['add-from-files', { action: 'import' }],
    [{ action: 'stop-all' }, { action: 'stopAll' }],
    ['options', { action: 'options' }],
    ['options:proxy', { action: 'options', tab: 'connection' }],
    ['options:categories', { action: 'options', tab: 'saveto' }],
    ['options:nonsense', { action: 'options', tab: 'general' }],
    ['start-queue', { action: 'startQueue', id: 'main' }],
    ['stop-queue:q-12ab34cd', { action: 'stopQueue', id: 'q-12ab34cd' }],
    ['dance', null],
    ['about:x', null],
    [42, null],
  ])('%o', (payload, want) => {
    expect(parseMenuAction(payload)).toEqual(want);
  });
  it('tab aliases', () => {
    expect(['limiter', 'site-logins', 'browser-integration', 'file-types', 'toString'].map(optionsTab)).toEqual([
      'speed',
      'logins',
      'browser',
      'filetypes',
      'general',
    ]);
  });
});

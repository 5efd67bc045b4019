import { describe, expect, it } from 'vitest';
import {
  buildTree,
  nextSort,
  pathKey,
  savedRatio,
  sortChildren,
  splitEntryName,
  statusLine,
  visibleRows,
  type Sort,
  type ZipEntry,
  type ZipListing,
  type ZipNode,
} from '../src/zippreview/tree';

const file = (name: string, size: number, compressedSize = size, modified: number | null = null): ZipEntry => ({
  name,
  size,
  compressedSize,
  modified,
  isDir: false,
});
const dir = (name: string, modified: number | null = null): ZipEntry => ({
  name,
  size: 0,
  compressedSize: 0,
  modified,
  isDir: true,
});
const byName: Sort = { key: 'name', desc: false };
const names = (rows: { node: { name: string }; depth: number }[]) =>
  rows.map((r) => `${'  '.repeat(r.depth)}${r.node.name}`);

describe('buildTree', () => {
  it('makes folders from entries and paths, sums below each folder and opens a lone top folder', () => {
    const t = buildTree([dir('a/'), file('a/b.txt', 100, 40, 1000), file('a/c/d.txt', 50, 50, 3000)]);
    expect(t.root.children.map((c) => c.name)).toEqual(['a']);
    const a = t.root.children[0];
    expect(a.children.map((c) => [c.name, c.isDir])).toEqual([
      ['c', true],
      ['b.txt', false],
    ]);
    expect([a.files, a.size, a.compressedSize, a.modified]).toEqual([2, 150, 90, 3000]);
    expect(t.folders).toBe(2);
    expect(t.initiallyOpen).toEqual(['a']);
  });

  it.each([
    ['./x\\y.txt', ['x', 'y.txt']],
    ['/lead//double/./z', ['lead', 'double', 'z']],
    ['./', []],
    ['', []],
  ])('splits %j', (name, parts) => expect(splitEntryName(name)).toEqual(parts));

  it('shows ./x\\y.txt as the file y.txt in the folder x, and skips entries with no parts', () => {
    const t = buildTree([file('./x\\y.txt', 1), file('./', 5), dir('.')]);
    expect(t.root.children).toHaveLength(1);
    expect(t.root.children[0].name).toBe('x');
    expect(t.root.children[0].children[0]).toMatchObject({ name: 'y.txt', path: ['x', 'y.txt'], isDir: false });
  });

  it("keeps a folder entry's own time and otherwise takes the latest below", () => {
    const t = buildTree([
      dir('own/', 10),
      file('own/f', 1, 1, 99),
      file('other/f', 1, 1, 42),
      file('other/g', 1, 1, null),
    ]);
    const [other, own] = t.root.children;
    expect([own.name, own.modified]).toEqual(['own', 10]);
    expect([other.name, other.modified]).toEqual(['other', 42]);
    expect(t.initiallyOpen).toEqual([]);
  });

  it('puts files that follow each other in a folder where their whole names say, however they are written', () => {
    const entries = ['d/a', 'd/', 'd/b', 'd/.', 'd\\c', 'd\\e', 'top', 'd/./f', 'd/g/h', 'd/i', './top2'].map((n, i) =>
      file(n, 2 ** i),
    );
    const t = buildTree(entries);
    // The totals are there before any folder's files are read.
    expect([t.root.files, t.root.size, t.folders]).toEqual([11, 2 ** 11 - 1, 2]);
    const [d] = t.root.children;
    expect([d.name, d.files, d.size]).toEqual(['d', 7, 1 + 4 + 16 + 32 + 128 + 256 + 512]);
    const all = (n: ZipNode): string[] =>
      n.children.flatMap((c) => [pathKey(c.path) + (c.isDir ? '/' : ''), ...all(c)]);
    expect(all(t.root)).toEqual([
      'd/',
      'd/g/',
      'd/g/h',
      'd/a',
      'd/b',
      'd/c',
      'd/e',
      'd/f',
      'd/i',
      'd',
      'd',
      'top',
      'top2',
    ]);
  });

  it('lists an archive of folders only with no files and no size', () => {
    const t = buildTree([dir('p/'), dir('p/q/'), dir('r/')]);
    expect(t.folders).toBe(3);
    expect([t.root.files, t.root.size]).toEqual([0, 0]);
    expect(names(visibleRows(t.root, new Set(['p']), byName, ''))).toEqual(['p', '  q', 'r']);
  });
});

describe('sorting', () => {
  const t = buildTree([
    file('file10', 10, 5, 1),
    file('file2', 30, 30, 3),
    file('empty', 0, 0, null),
    dir('zeta/'),
    dir('Alpha/'),
    file('b9', 20, 2, 2),
  ]);
  const cases: [Sort, string[]][] = [
    [{ key: 'name', desc: false }, ['Alpha', 'zeta', 'b9', 'empty', 'file2', 'file10']],
    [{ key: 'name', desc: true }, ['zeta', 'Alpha', 'file10', 'file2', 'empty', 'b9']],
    [{ key: 'size', desc: true }, ['Alpha', 'zeta', 'file2', 'b9', 'file10', 'empty']],
    [{ key: 'size', desc: false }, ['Alpha', 'zeta', 'empty', 'file10', 'b9', 'file2']],
    [{ key: 'compressedSize', desc: true }, ['Alpha', 'zeta', 'file2', 'file10', 'b9', 'empty']],
    [{ key: 'saved', desc: true }, ['Alpha', 'zeta', 'b9', 'file10', 'file2', 'empty']],
    [{ key: 'saved', desc: false }, ['Alpha', 'zeta', 'empty', 'file2', 'file10', 'b9']],
    [{ key: 'modified', desc: true }, ['Alpha', 'zeta', 'file2', 'b9', 'file10', 'empty']],
  ];
  it.each(cases)('%j keeps folders first', (sort, order) =>
    expect(sortChildren(t.root.children, sort).map((n) => n.name)).toEqual(order),
  );

  it('a new column starts descending, except Name; the same column flips', () => {
    expect(nextSort(byName, 'size')).toEqual({ key: 'size', desc: true });
    expect(nextSort({ key: 'size', desc: true }, 'size')).toEqual({ key: 'size', desc: false });
    expect(nextSort({ key: 'size', desc: true }, 'name')).toEqual({ key: 'name', desc: false });
    expect(nextSort(byName, 'name')).toEqual({ key: 'name', desc: true });
  });

  it.each([
    [{ size: 0, compressedSize: 0 }, null],
    [{ size: 100, compressedSize: 100 }, 0],
    [{ size: 100, compressedSize: 120 }, 0],
    [{ size: 100, compressedSize: 25 }, 0.75],
  ])('saved ratio of %j', (node, ratio) => expect(savedRatio(node)).toBe(ratio));
});

describe('visibleRows', () => {
  const t = buildTree([dir('a/'), file('a/b.txt', 1), file('a/c/d.txt', 1), file('top.txt', 1)]);
  it('lists the children of open folders only', () => {
    expect(names(visibleRows(t.root, new Set(), byName, ''))).toEqual(['a', 'top.txt']);
    expect(names(visibleRows(t.root, new Set(['a']), byName, ''))).toEqual(['a', '  c', '  b.txt', 'top.txt']);
    expect(names(visibleRows(t.root, new Set(['a', pathKey(['a', 'c'])]), byName, ''))).toEqual([
      'a',
      '  c',
      '    d.txt',
      '  b.txt',
      'top.txt',
    ]);
  });
  it('with a filter, opens the folders of what matches, highlights it and hides the rest', () => {
    const rows = visibleRows(t.root, new Set(), byName, ' D ');
    expect(names(rows)).toEqual(['a', '  c', '    d.txt']);
    expect(rows.map((r) => r.open)).toEqual([true, true, false]);
    expect(rows[2].match).toEqual([0, 1]);
    expect(rows[0].match).toBeNull();
  });
  it('a matching folder with nothing matching below shows alone', () => {
    expect(names(visibleRows(t.root, new Set(), byName, 'c'))).toEqual(['a', '  c']);
  });
  it('nothing matches', () => expect(visibleRows(t.root, new Set(), byName, 'zzz')).toEqual([]));
});

describe('statusLine', () => {
  const entries = [dir('a/'), file('a/b.txt', 2048, 1024), file('a/c/d.txt', 2048, 1024)];
  const listing: ZipListing = { entries, totalSize: 4096, comment: '', entriesLimited: false };
  const t = buildTree(entries);
  const a = t.root.children[0];
  it.each([
    ['nothing selected', null, { path: null, text: '2 files, 2 folders  ·  4.00 KB → 2.00 KB (50% smaller)' }],
    ['a folder', a, { path: 'a', text: '2 files · 4.00 KB' }],
    ['a file', a.children[1], { path: 'a/b.txt', text: '2.00 KB' }],
    ['a folder of one file', a.children[0], { path: 'a/c', text: '1 file · 2.00 KB' }],
  ])('%s', (_, node, line) => expect(statusLine(t, listing, node)).toEqual(line));

  it('uses singular forms and leaves out a saving of nothing', () => {
    const one = [dir('only/'), file('only/x', 10, 10)];
    expect(
      statusLine(buildTree(one), { entries: one, totalSize: 10, comment: '', entriesLimited: false }, null).text,
    ).toBe('1 file, 1 folder  ·  10 Bytes → 10 Bytes');
  });
  it('is empty before the listing', () => expect(statusLine(null, null, null)).toEqual({ path: null, text: '' }));
});

import { describe, expect, it } from 'vitest';
import {
  bulkTick,
  headerText,
  initiallyTicked,
  primaryLabel,
  typeCounts,
  visibleLinks,
  type PendingLink,
} from '../src/links/model';

const link = (url: string, text = ''): PendingLink => {
  const name = url.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return { url, text, fileName: name, ext: dot > 0 ? name.slice(dot + 1) : '' };
};

const page = [
  link('https://e.test/a.html', 'About'),
  link('https://e.test/manual.pdf', 'The Manual'),
  link('https://e.test/b.htm'),
  link('https://e.test/index.html'),
  link('https://e.test/x.zip'),
  link('https://e.test/folder'),
  link('https://e.test/app.PHP'),
];

describe('the links a list starts with', () => {
  it('ticks files and leaves pages and links without extension unticked', () => {
    expect([...initiallyTicked(page)]).toEqual(['https://e.test/manual.pdf', 'https://e.test/x.zip']);
  });

  it('counts types, most frequent first, ties in order of first appearance', () => {
    expect(typeCounts(page)).toEqual([
      ['html', 2],
      ['pdf', 1],
      ['htm', 1],
      ['zip', 1],
      ['(none)', 1],
      ['PHP', 1],
    ]);
    expect(
      typeCounts([link('https://e.test/1.pdf'), link('https://e.test/2.html'), link('https://e.test/3.html')]),
    ).toEqual([
      ['html', 2],
      ['pdf', 1],
    ]);
  });
});

describe('visible links', () => {
  it.each([
    [[], '', 7],
    [['html'], '', 2],
    [['html', '(none)'], '', 3],
    [[], 'MANUAL', 1],
    [[], '  about ', 1],
    [['zip'], 'manual', 0],
    [[], 'e.test/b', 1],
  ] as [string[], string, number][])('types %j and filter %j show %i', (types, filter, n) => {
    expect(visibleLinks(page, new Set(types), filter)).toHaveLength(n);
  });
});

describe('All, None and Invert act on the visible links only', () => {
  const visible = visibleLinks(page, new Set(['html']), '');
  const start = new Set(['https://e.test/a.html', 'https://e.test/x.zip']);
  it.each([
    ['all', ['https://e.test/a.html', 'https://e.test/x.zip', 'https://e.test/index.html']],
    ['none', ['https://e.test/x.zip']],
    ['invert', ['https://e.test/x.zip', 'https://e.test/index.html']],
  ] as const)('%s', (how, want) => expect([...bulkTick(start, visible, how)].sort()).toEqual([...want].sort()));
});

describe('texts', () => {
  it.each([
    ['browser', 1, '1 link from the web page'],
    ['browser', 2, '2 links from the web page'],
    ['batch', 0, '0 links from the batch pattern'],
    ['clipboard', 1, '1 link from the clipboard'],
    ['import', 5, '5 links from the imported file'],
    ['grabber', 1, '1 link from the Site Grabber'],
  ] as const)('%s with %i', (source, n, want) => expect(headerText(source, n)).toBe(want));

  it.each([
    [0, 'Download files'],
    [1, 'Download 1 file'],
    [4, 'Download 4 files'],
  ])('primary button for %i', (n, want) => expect(primaryLabel(n)).toBe(want));
});

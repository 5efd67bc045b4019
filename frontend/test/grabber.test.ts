import { describe, expect, it } from 'vitest';
import {
  customTypes,
  fieldsOf,
  PRESETS,
  presetOf,
  projectOf,
  START_FIELDS,
  suggestedName,
  nextPage,
  withChange,
} from '../src/main/dialogs/grabber';
import type { GrabberChange, GrabberState } from '../src/shell/contract.gen';

describe('the grabber wizard', () => {
  it('builds the project from the fields', () => {
    const p = projectOf({
      ...START_FIELDS,
      startUrl: '  https://example.com/gallery/ ',
      sameSiteOnly: true,
      otherSitesDepth: 3,
      include: '\n  *photos*  \r\n\n*.jpg',
      exclude: ' *logout* \n',
      cookies: '   ',
    });
    expect(p.startUrl).toBe('https://example.com/gallery/');
    expect(p.otherSitesDepth).toBe(0);
    expect(p.includePatterns).toEqual(['*photos*', '*.jpg']);
    expect(p.excludePatterns).toEqual(['*logout*']);
    expect(p.fileTypes).toEqual(PRESETS.find((x) => x.key === 'pictures')!.extensions);
    expect(p.user).toBeNull();
    expect(p.password).toBeNull();
    expect(p.cookies).toBeNull();

    const away = projectOf({
      ...START_FIELDS,
      sameSiteOnly: false,
      otherSitesDepth: 2,
      needsLogin: true,
      user: 'ann',
      password: 'pw',
      cookies: ' a=1 ',
      preset: 'all',
    });
    expect(away.otherSitesDepth).toBe(2);
    expect([away.user, away.password, away.cookies]).toEqual(['ann', 'pw', 'a=1']);
    expect(away.fileTypes).toEqual([]);
  });

  it('reads custom extensions in any case, with dots, commas and spaces', () => {
    expect(customTypes('.JPG,   .webp  PNG,,tar.gz')).toEqual(['jpg', 'webp', 'png', 'tar.gz']);
    expect(projectOf({ ...START_FIELDS, preset: 'custom', custom: ' .JPG,   .webp ' }).fileTypes).toEqual([
      'jpg',
      'webp',
    ]);
  });

  it('finds the preset of loaded file types in any order', () => {
    const audio = [...PRESETS.find((x) => x.key === 'audio')!.extensions].reverse();
    expect(presetOf(audio)).toBe('audio');
    expect(presetOf([])).toBe('all');
    expect(presetOf(['pdf'])).toBe('custom');
  });

  it('fills the fields from a loaded project', () => {
    const f = fieldsOf(
      {
        startUrl: '',
        depth: 25,
        otherSitesDepth: 1,
        sameSiteOnly: false,
        includePatterns: ['a', 'b'],
        excludePatterns: [],
        fileTypes: ['pdf', 'zip'],
        minSizeKb: 10,
        maxSizeKb: 0,
        maxPages: 0,
        concurrency: 0,
        user: 'ann',
        password: 'never shown',
        cookies: null,
      },
      { ...START_FIELDS, password: 'typed before' },
    );
    expect(f.startUrl).toBe('https://');
    expect(f.depth).toBe(20);
    expect(f.include).toBe('a\nb');
    expect(f.maxPages).toBe(200);
    expect(f.concurrency).toBe(4);
    expect([f.needsLogin, f.user, f.password, f.cookies]).toEqual([true, 'ann', '', '']);
    expect([f.preset, f.custom]).toEqual(['custom', 'pdf zip']);
  });

  it('proposes the host as the project name', () => {
    expect(suggestedName(' https://www.example.com/a/b ')).toBe('www.example.com.jorvgrab');
    expect(suggestedName('https://')).toBe('site.jorvgrab');
  });
});

describe('the grabber run the dialog holds', () => {
  const file = (n: number) => ({
    url: `http://a/${n}`,
    fileName: `${n}`,
    ext: 'pdf',
    size: null,
    pageUrl: 'http://a/',
  });
  const state = (id: number, n: number, total = n): GrabberState => ({
    id,
    running: true,
    pagesExplored: 1,
    pagesQueued: 0,
    files: Array.from({ length: n }, (_, i) => file(i)),
    filesTotal: total,
    errors: 0,
    currentUrl: null,
    done: false,
    filesLimited: false,
  });
  const change = (id: number, from: number, to: number, total = to): GrabberChange => ({
    id,
    running: false,
    pagesExplored: 4,
    pagesQueued: 0,
    filesFrom: from,
    files: Array.from({ length: to - from }, (_, i) => file(from + i)),
    filesTotal: total,
    errors: 1,
    currentUrl: null,
    done: true,
    filesLimited: true,
  });
  const urls = (s: GrabberState | null) => s?.files.map((f) => f.url);
  const all = (n: number) => urls(state(1, n));

  it('adds the files it lacks and takes the counters', () => {
    const cases: [string, GrabberState | null, GrabberChange, string[] | undefined][] = [
      ['right after the held files', state(1, 3), change(1, 3, 5), all(5)],
      ['overlapping the held files', state(1, 3), change(1, 1, 5), all(5)],
      ['nothing new', state(1, 3), change(1, 3, 3), all(3)],
      ['the first notice of a run', null, change(1, 0, 2), all(2)],
      ['a new run replaces another', state(7, 4), change(1, 0, 2), all(2)],
      ['a notice was missed', state(1, 2), change(1, 3, 5), undefined],
      ['the first notice of a new run was missed', state(7, 4), change(1, 2, 3), undefined],
    ];
    for (const [name, held, c, expected] of cases) {
      const next = withChange(held, c);
      expect(urls(next), name).toEqual(expected);
      if (next)
        expect([next.done, next.errors, next.pagesExplored, next.filesLimited], name).toEqual([true, 1, 4, true]);
    }
  });

  it('reads on a page at a time until it holds every file the run found', () => {
    const cases: [string, GrabberState | null, GrabberChange, number | null][] = [
      ['a first page of a larger run', null, change(1, 0, 1000, 2500), 1000],
      ['the next page', state(1, 1000, 2500), change(1, 1000, 2000, 2500), 2000],
      ['the last page', state(1, 2000, 2500), change(1, 2000, 2500, 2500), null],
      ['a run that found more meanwhile', state(1, 3, 3), change(1, 3, 5, 9), 5],
      ['a run with no files', null, change(1, 0, 0, 0), null],
    ];
    for (const [name, held, c, expected] of cases) {
      const next = withChange(held, c);
      expect(next, name).not.toBeNull();
      expect(next!.filesTotal, name).toBe(c.filesTotal);
      expect(nextPage(next!), name).toBe(expected);
    }
  });
});

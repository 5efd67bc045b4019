import { describe, expect, it } from 'vitest';
import {
  ANTIVIRUS_PRESETS,
  cardState,
  categoryDetail,
  categoryFolder,
  changeSet,
  extensionEntry,
  LINES,
  lowerEntry,
  matchingPreset,
  parseList,
  patchOf,
  startPage,
  WORDS,
  type BrowserCardsStatus as IntegrationStatus,
} from '../src/options/model';
import { selectionLine } from '../src/orphans/model';

describe('the change set and the record saved', () => {
  const baseline = {
    theme: 'light',
    maxConnections: 8,
    quota: { enabled: false, mb: 1024, hours: 24 },
    ui: { a: 1, b: [1] },
  };

  it('holds the keys whose JSON differs; a changed field puts its whole sub-record in', () => {
    expect(changeSet(baseline, { ...baseline })).toEqual({ keys: [], ui: [] });
    expect(changeSet(baseline, { ...baseline, theme: 'dark', quota: { enabled: false, mb: 10, hours: 24 } })).toEqual({
      keys: ['theme', 'quota'],
      ui: [],
    });
    expect(changeSet(baseline, { ...baseline, ui: { a: 1, b: [2], c: true } })).toEqual({ keys: [], ui: ['b', 'c'] });
    // changed and changed back
    expect(changeSet(baseline, { ...baseline, maxConnections: 8 })).toEqual({ keys: [], ui: [] });
  });

  it('sends each changed key whole and the changed ui entries, nothing the user left alone', () => {
    const edited = { ...baseline, theme: 'nord', quota: { enabled: true, mb: 1024, hours: 24 }, ui: { a: 2, b: [1] } };
    expect(patchOf(edited, changeSet(baseline, edited))).toEqual({
      theme: 'nord',
      quota: { enabled: true, mb: 1024, hours: 24 },
      ui: { a: 2 },
    });
    // no ui key at all when no entry changed, so the engine's ui bag is not touched
    expect(
      patchOf({ ...baseline, maxConnections: 4 }, changeSet(baseline, { ...baseline, maxConnections: 4 })),
    ).toEqual({ maxConnections: 4 });
    expect(patchOf(baseline, changeSet(baseline, baseline))).toEqual({});
  });

  it('the dialog wins a key both changed', () => {
    const edited = { ...baseline, speedLimitEnabled: false };
    expect(patchOf(edited, changeSet({ ...baseline, speedLimitEnabled: true }, edited)).speedLimitEnabled).toBe(false);
  });
});

describe('list fields', () => {
  it.each([
    ['  .ZIP, .Rar pdf', WORDS, extensionEntry, ['zip', 'rar', 'pdf']],
    ['..zip', WORDS, extensionEntry, ['.zip']],
    ['a b\n\n  c.example.com  \n', LINES, undefined, ['a b', 'c.example.com']],
    ['*.Example.COM, media.x', WORDS, lowerEntry, ['*.example.com', 'media.x']],
    [' , \n ', WORDS, undefined, []],
    ['.', WORDS, extensionEntry, []],
  ] as const)('%j', (text, split, entry, want) => expect(parseList(text, split, entry)).toEqual(want));
});

describe('categories', () => {
  it.each([
    ['/home/u/Downloads', 'New category', '/home/u/Downloads/New category'],
    ['/home/u/Downloads/', 'New category', '/home/u/Downloads/New category'],
    ['C:\\Users\\u\\Downloads', 'New', 'C:\\Users\\u\\Downloads\\New'],
    ['', 'New', 'New'],
  ])('%s + %s', (dir, name, want) => expect(categoryFolder(dir, name)).toBe(want));

  it.each([
    [{ extensions: ['zip', '7z'], sites: [] }, 'zip 7z'],
    [{ extensions: [], sites: ['*.x'] }, '(all types)'],
    [{ extensions: [], sites: [] }, '(everything else)'],
  ])('detail %#', (c, want) => expect(categoryDetail(c).text).toBe(want));
});

describe('the page to start on', () => {
  it.each([
    ['speed', 'sounds', 'speed'],
    [undefined, 'sounds', 'sounds'],
    [undefined, 'nonsense', 'general'],
    ['nonsense', null, 'general'],
  ])('asked %s, remembered %s', (asked, remembered, want) => expect(startPage(asked, remembered)).toBe(want));
});

describe('antivirus presets', () => {
  const linux = ANTIVIRUS_PRESETS.linux;
  it.each([
    ['/usr/bin/clamscan', '--no-summary "[File]"', 'clamav-linux'],
    ['  /USR/BIN/clamscan ', ' --no-summary "[File]" ', 'clamav-linux'],
    ['/usr/bin/clamscan', '"[File]"', ''],
    ['', '"[File]"', ''],
  ])('%s %s', (program, args, want) => expect(matchingPreset(linux, program, args)).toBe(want));

  it('offers one ClamAV row on Linux and the three Windows rows there', () => {
    expect(linux.map((p) => p.program)).toEqual(['/usr/bin/clamscan']);
    expect(ANTIVIRUS_PRESETS.windows.map((p) => p.id)).toEqual(['defender', 'clamav-win', 'eset']);
  });
});

describe('browser cards', () => {
  const status = (over: Partial<IntegrationStatus>): IntegrationStatus => ({
    hostPath: '/x',
    hostExists: true,
    browsers: [],
    connected: [],
    ...over,
  });
  const b = (id: string, detected: boolean, installed: boolean, enabled: boolean) => ({
    id,
    name: id,
    detected,
    registered: detected,
    manifestPath: '',
    extensionInstalled: installed,
    extensionEnabled: enabled,
  });
  const conn = (browser: string) => ({ browser, version: '', extVersion: '', since: 0 });
  it.each([
    [status({ connected: [conn('Firefox 130')] }), 'Connected', 'Not added'],
    [status({ connected: [conn('Chromium')] }), 'Not added', 'Connected'],
    [status({ browsers: [b('chrome', true, true, true), b('firefox', true, true, false)] }), 'Turned off', 'Added'],
    [status({ browsers: [b('brave', true, true, false), b('chrome', true, true, true)] }), 'Not added', 'Added'],
    [status({ browsers: [b('firefox', false, true, true)] }), 'Not added', 'Not added'],
  ] as const)('%#', (st, firefox, chrome) => {
    expect(cardState(st, 'firefox')).toBe(firefox);
    expect(cardState(st, 'chrome')).toBe(chrome);
  });
});

describe('the leftover files line', () => {
  const f = (size: number) => ({ path: `/d/${size}.jorvpart`, size, modified: null });
  it.each([
    [[], [], '0 items, 0 Bytes · 0 selected (0 Bytes)'],
    [[f(10)], [f(10)], '1 item, 10 Bytes · 1 selected (10 Bytes)'],
    [[f(1024), f(2048)], [f(2048)], '2 items, 3.00 KB · 1 selected (2.00 KB)'],
  ])('%#', (all, chosen, want) => expect(selectionLine(all, chosen)).toBe(want));
});

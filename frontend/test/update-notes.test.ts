import { describe, expect, it } from 'vitest';
import {
  compareVersions,
  downloadPercent,
  itemText,
  nextSpeed,
  parseReleaseNotes,
  releasesToShow,
  type SpeedState,
} from '../src/update/notes';

describe('version order', () => {
  it.each([
    ['2.0.0', '2.0.0', 0],
    ['2.0', '2.0.0', 0],
    ['v1.4.2', '1.4.2', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.4.0', '1.4.1', -1],
    ['2.0.0-beta.2', '2.0.0', -1],
    ['2.0.0-beta.2', '2.0.0-beta.1', 1],
    ['2.0.0-beta.10', '2.0.0-beta.9', 1],
    ['2.0.0-1', '2.0.0-alpha', -1],
    ['2.0.0-alpha', '2.0.0-beta', -1],
    ['2.0.0-alpha', '2.0.0-alpha.1', -1],
    ['999.0.0', '2.0.0', 1],
  ])('%s against %s', (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
    expect(compareVersions(b, a)).toBe(order === 0 ? 0 : -order);
  });

  it.each(['', '2', 'two.0', '1.2.3.4', '1.2.3+build', '1.2.3-'])('%o cannot be read', (v) =>
    expect(compareVersions(v, '1.0.0')).toBeNull(),
  );
});

const NOTES = `# Jorv release notes
<!-- written by hand -->

## v1.5.0 — 2026-11-30
### Added
- Download **folders** per site
- **Faster starts:** the list opens at once
  and keeps its place
### Bug fixes:
* Resume after \`ETag\` changes
1. numbered item
Plain line

## 1.4 (2026-10-01)
### Changed ###
+ Smaller window
#### Thanks
- everyone

## Version 1.3.0-rc.1
### Empty

## 1.2.0
`;

describe('release notes', () => {
  it('reads releases, groups, kinds and items', () => {
    expect(parseReleaseNotes(NOTES)).toEqual([
      {
        version: '1.5.0',
        date: '2026-11-30',
        groups: [
          {
            kind: 'new',
            title: 'Added',
            items: ['Download **folders** per site', '**Faster starts:** the list opens at once and keeps its place'],
          },
          { kind: 'fixed', title: 'Bug fixes', items: ['Resume after `ETag` changes', 'numbered item', 'Plain line'] },
        ],
      },
      {
        version: '1.4',
        date: '2026-10-01',
        groups: [
          { kind: 'improved', title: 'Changed', items: ['Smaller window'] },
          { kind: undefined, title: 'Thanks', items: ['everyone'] },
        ],
      },
    ]);
  });

  it('gives text without headings a release and a group of their own, with CR line ends', () => {
    expect(parseReleaseNotes('First fix\r\n  still the first\r\n- second\rthird')).toEqual([
      { version: undefined, date: undefined, groups: [{ items: ['First fix still the first', 'second', 'third'] }] },
    ]);
    expect(parseReleaseNotes('')).toEqual([]);
    expect(parseReleaseNotes('## 2.0.0\n### New\n')).toEqual([]);
  });

  it('takes a version only at the start of the title or after white space', () => {
    const [r] = parseReleaseNotes('## release-1.2.3 built 2026-01-02\n- x');
    expect(r.version).toBeUndefined();
    expect(r.date).toBe('2026-01-02');
    expect(parseReleaseNotes('## Jorv v2.0.0-beta.2\n- x')[0].version).toBe('2.0.0-beta.2');
  });

  const notes = (...versions: (string | undefined)[]) =>
    versions.map((version) => ({ version, groups: [{ items: ['x'] }] }));

  it.each([
    [notes('1.5', '1.4', '1.3'), '1.4', ['1.5']],
    [notes('1.5', '1.4', '1.3'), '1.5', ['1.5']],
    [notes('1.3', '1.4', '1.5'), '1.5', ['1.3']],
    [notes('1.5.0', '1.4.0', '1.3.0'), '1.3.0', ['1.5.0', '1.4.0']],
    [notes('2.0.0', '2.0.0-beta.2', '2.0.0-beta.1'), '2.0.0-beta.1', ['2.0.0', '2.0.0-beta.2']],
    [notes('1.5', undefined), '1.4', ['1.5', undefined]],
    [notes('1.5', 'next'), '1.5', ['1.5', 'next']],
  ])('which releases %# shows', (releases, installed, shown) =>
    expect(releasesToShow(releases, installed).map((r) => r.version)).toEqual(shown),
  );

  it.each([
    ['**Faster starts:** the list opens at once', 'Faster starts'],
    ['**Faster starts**: the list opens at once', 'Faster starts'],
    ['**Faster** starts: the list', '**Faster** starts: the list'],
    ['Plain `code`: text', 'Plain `code`: text'],
  ])('item %s shows as %s', (item, shown) => expect(itemText(item)).toBe(shown));
});

describe('download progress', () => {
  it('smooths the rate of samples at least 100 ms apart and forgets it once installing', () => {
    let s: SpeedState = { sample: null, speed: null };
    const step = (downloaded: number, at: number, installing = false) =>
      (s = nextSpeed(s, { downloaded, installing }, at));
    step(0, 1000);
    expect(s.speed).toBeNull();
    step(1000, 1050); // too close to the last sample: no rate, but the new sample
    expect(s.speed).toBeNull();
    step(2000, 1550);
    expect(s.speed).toBe(2000);
    step(3000, 2050);
    expect(s.speed).toBeCloseTo(0.7 * 2000 + 0.3 * 2000);
    step(6000, 2550);
    expect(s.speed).toBeCloseTo(0.7 * 2000 + 0.3 * 6000);
    const before = s.speed;
    step(100, 3050); // fewer bytes than the last sample: no rate
    expect(s.speed).toBe(before);
    step(6000, 3550, true);
    expect(s).toEqual({ sample: null, speed: null });
  });

  it.each([
    [0, 100, 0],
    [99, 100, 99],
    [150, 100, 100],
    [1, 3, 33],
    [5, null, null],
    [5, 0, null],
  ])('%d of %o is %o percent', (done, total, percent) => expect(downloadPercent(done, total)).toBe(percent));
});

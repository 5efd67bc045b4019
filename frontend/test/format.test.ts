import { afterEach, describe, expect, it } from 'vitest';
import { activateLanguage, LANGUAGES, loadLanguage } from '../src/i18n/i18n';
import {
  builtinName,
  formatDuration,
  formatMediaLength,
  formatPercent,
  formatShortDateTime,
  formatSize,
  formatSpeed,
  formatVersion,
  percentText,
  statusText,
  twoDecimals,
} from '../src/format/format';
import type { DownloadStatus } from '../src/shell/types';

describe('formatSize', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [NaN, ''],
    [Infinity, ''],
    [0, '0 Bytes'],
    [512, '512 Bytes'],
    [1023, '1023 Bytes'],
    [1023.6, '1024 Bytes'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [2 ** 50, '1024.00 TB'],
  ])('%s', (n, out) => {
    expect(formatSize(n as number)).toBe(out);
  });
});

describe('twoDecimals', () => {
  // Ties in decimal that are not ties in binary, sizes at each unit's edge, and values its fast path leaves to Intl.
  const values = [
    ...Array.from({ length: 20001 }, (_, i) => i * 0.0517),
    ...[0.005, 0.015, 0.125, 1.005, 2.675, 8.345, 1023.995, 1023.9949, 99999.995, 123456789.125, 2 ** 53],
    ...[-0, -1.5, 1e21, 1e300, NaN, Infinity, -Infinity],
  ];
  it.each(LANGUAGES.map((l) => l.locale))('%s gives what Intl gives', (locale) => {
    const intl = new Intl.NumberFormat(locale, {
      minimumFractionDigits: 2,
      maximumFractionDigits: 2,
      useGrouping: false,
      numberingSystem: 'latn',
    });
    const wrong = values.filter((v) => twoDecimals(v, locale) !== intl.format(v));
    expect(wrong.map((v) => [v, twoDecimals(v, locale), intl.format(v)])).toEqual([]);
  });
});

describe('formatSpeed', () => {
  it.each([
    [null, ''],
    [0, ''],
    [-5, ''],
    [1, '1 B/s'],
    [1023, '1023 B/s'],
    [1024, '1.00 KB/s'],
    [3 * 1024 * 1024, '3.00 MB/s'],
  ])('%s', (n, out) => {
    expect(formatSpeed(n as number)).toBe(out);
  });
});

describe('formatDuration', () => {
  it.each([
    [null, ''],
    [-1, ''],
    [NaN, ''],
    [0, '0 sec'],
    [59.4, '59 sec'],
    [59.6, '1 min 00 sec'],
    [61, '1 min 01 sec'],
    [3599, '59 min 59 sec'],
    [3600, '1 hr 00 min'],
    [3660, '1 hr 01 min'],
    [86399, '23 hr 59 min'],
    [86400, '1 day 0 hr'],
    [90000, '1 day 1 hr'],
    [3 * 86400 + 7200, '3 days 2 hr'],
  ])('%s', (s, out) => {
    expect(formatDuration(s as number)).toBe(out);
  });
});

describe('small formatters', () => {
  it.each([
    [5, '0:05'],
    [65, '1:05'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
  ])('media length %s', (s, out) => expect(formatMediaLength(s)).toBe(out));

  it.each([
    [{ size: null, downloaded: 5 }, ''],
    [{ size: 0, downloaded: 5 }, ''],
    [{ size: 200, downloaded: 50 }, '25.00%'],
    [{ size: 3, downloaded: 1 }, '33.33%'],
    [{ size: 100, downloaded: 150 }, '100.00%'],
  ])('percent %o', (d, out) => expect(formatPercent(d)).toBe(out));

  it.each([
    ['1.4.0', '1.4'],
    ['1.4.2', '1.4.2'],
    ['2.0', '2.0'],
    ['10.0.0', '10.0'],
    ['1.4.0-beta', '1.4.0-beta'],
    ['2.1.00', '2.1.00'],
  ])('version %s', (v, out) => expect(formatVersion(v)).toBe(out));

  it.each([
    ['Main download queue', 'Main download queue'],
    ['Video', 'Video'],
    ['My queue', 'My queue'],
  ])('built-in name %s', (n, out) => expect(builtinName(n)).toBe(out));
});

describe('statusText', () => {
  const base = { size: 1000, downloaded: 250, stage: null as string | null };
  it.each([
    ['completed', base, 'Complete'],
    ['failed', base, 'Error'],
    ['queued', base, 'Queued'],
    ['stopped', base, 'Stopped'],
    ['connecting', base, 'Connecting…'],
    ['processing', base, 'Processing…'],
    ['processing', { ...base, stage: 'Joining segments' }, 'Joining segments'],
    ['processing', { ...base, stage: 'Step 3 of 4' }, 'Step 3 of 4'],
    ['downloading', base, '25.00%'],
    ['downloading', { ...base, size: null, downloaded: 2048 }, '2.00 KB received'],
  ])('%s %o', (status, d, out) => {
    expect(statusText({ ...d, status: status as DownloadStatus })).toBe(out);
  });
});

describe('formatShortDateTime', () => {
  it('adds the year only when it is not the current one, on a 24-hour clock', () => {
    const ms = new Date(2026, 0, 9, 17, 5).getTime();
    const sameYear = formatShortDateTime(ms, new Date(2026, 6, 1).getTime());
    const otherYear = formatShortDateTime(ms, new Date(2027, 6, 1).getTime());
    expect(sameYear).toMatch(/17:05/);
    expect(sameYear).not.toMatch(/2026/);
    expect(otherYear).toMatch(/2026/);
    expect(formatShortDateTime(null)).toBe('');
  });
});

describe('sizes and speeds in the language of the window', () => {
  afterEach(() => void activateLanguage('en'));
  it.each([
    ['en', '19.46 MB', '1.50 KB/s', 'KB', '512 Bytes'],
    ['de', '19,46 MB', '1,50 KB/s', 'KB', '512 Bytes'],
    // Russian writes its units in Cyrillic letters.
    ['ru', '19,46 МБ', '1,50 КБ/с', 'КБ', '512 Б'],
    ['fr', '19,46 MB', '1,50 KB/s', 'KB', '512 octets'],
    ['pt', '19,46 MB', '1,50 KB/s', 'KB', '512 bytes'],
    ['es', '19,46 MB', '1,50 KB/s', 'KB', '512 bytes'],
    // Latin digits everywhere, also where the language's own default is another script.
    ['ne', '19.46 MB', '1.50 KB/s', 'KB', '512 बाइट'],
    ['hi', '19.46 MB', '1.50 KB/s', 'KB', '512 बाइट'],
    ['ja', '19.46 MB', '1.50 KB/s', 'KB', '512 バイト'],
  ])('%s', async (code, size, speed, kb, bytes) => {
    await loadLanguage(code);
    activateLanguage(code);
    expect(formatSize(20_405_000)).toBe(size);
    expect(formatSpeed(1536)).toBe(speed);
    // No thousands separator inside a unit's range.
    expect(formatSize(1023.99 * 1024)).toBe(`1023${size[2]}99 ${kb}`);
    expect(formatSize(512)).toBe(bytes);
  });
});

describe('percentages and small rates in the language of the window', () => {
  afterEach(() => void activateLanguage('en'));
  // The sign where the language puts it, with the space it puts before it (no-break), and the sizes' decimal sign.
  it.each([
    ['en', '7.06%', '45%', '0 B/s'],
    ['de', '7,06\u00a0%', '45\u00a0%', '0 B/s'],
    ['ru', '7,06\u00a0%', '45\u00a0%', '0 Б/с'],
    ['ja', '7.06%', '45%', '0 B/s'],
  ])('%s', async (code, two, whole, rate) => {
    await loadLanguage(code);
    activateLanguage(code);
    expect(formatPercent({ size: 10_000, downloaded: 706 })).toBe(two);
    expect(percentText(45.4, 0)).toBe(whole);
    expect(formatSpeed(0, true)).toBe(rate);
    expect(formatSpeed(0)).toBe('');
    expect(formatSpeed(512)).toBe(rate.replace('0', '512'));
  });
});

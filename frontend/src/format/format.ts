import { currentLocale, markText, translate } from '../i18n/i18n';
import type { DownloadInfo } from '../shell/types';

// Each language words its units in its own table (Russian writes КБ, МБ).
const UNITS = [markText('KB'), markText('MB'), markText('GB'), markText('TB')];

// Per locale its decimal sign, or null where its two decimals are not `fixedTwo`'s with that sign.
const decimals = new Map<string, { intl: Intl.NumberFormat; sign: string | null }>();
const SAMPLES = [0, 0.005, 1.125, 2.585, 19.456, 99.995, 1023.99, 123456.789];

/**
 * Two decimals in the language's own way ("19,46" in German and Russian). The digits stay Latin and the
 * thousands stay ungrouped, as every column and window lays its sizes out for them.
 */
export function twoDecimals(value: number, locale: string = currentLocale()): string {
  let f = decimals.get(locale);
  if (!f) {
    const intl = new Intl.NumberFormat(locale, {
      minimumFractionDigits: 2,
      maximumFractionDigits: 2,
      useGrouping: false,
      numberingSystem: 'latn',
    });
    // The list formats a few of these at each tick, many times faster than Intl's format does.
    const sign = intl.formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '';
    const same = sign !== '' && SAMPLES.every((v) => intl.format(v) === fixedTwo(v)?.replace('.', sign));
    decimals.set(locale, (f = { intl, sign: same ? sign : null }));
  }
  const { intl, sign } = f;
  const fixed = sign == null ? null : fixedTwo(value);
  if (sign == null || fixed == null) return intl.format(value);
  return sign === '.' ? fixed : fixed.replace('.', sign);
}

// Intl rounds the number's shortest decimal form, half away from zero ("2.585" to 2.59, where toFixed's
// binary 2.58499… gives 2.58); so does this, for what it can reach without losing a digit.
function fixedTwo(value: number): string | null {
  if (!(value >= 0 && value < 1e13) || Object.is(value, -0)) return null;
  const s = String(value);
  if (s.includes('e')) return null;
  const dot = s.indexOf('.');
  if (dot < 0) return `${s}.00`;
  const frac = s.slice(dot + 1);
  if (frac.length <= 2) return `${s.slice(0, dot)}.${frac.padEnd(2, '0')}`;
  const cents = Number(s.slice(0, dot) + frac.slice(0, 2)) + (frac.charCodeAt(2) >= 53 ? 1 : 0);
  const rest = cents % 100;
  return `${(cents - rest) / 100}.${rest < 10 ? '0' : ''}${rest}`;
}

export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${Math.round(bytes)} ${translate('Bytes')}`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${twoDecimals(value)} ${translate(UNITS[unit])}`;
}

/** A rate; nothing for none, unless `zero` asks for "0 B/s" (a total that is a figure even when still). */
export function formatSpeed(bytesPerSecond: number | null | undefined, zero = false): string {
  if (bytesPerSecond == null || !(bytesPerSecond > 0)) return zero ? translate('{n} B/s', { n: 0 }) : '';
  if (bytesPerSecond < 1024) return translate('{n} B/s', { n: Math.round(bytesPerSecond) });
  return translate('{size}/s', { size: formatSize(bytesPerSecond) });
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  if (s < 60) return translate('{s} sec', { s });
  if (s < 3600) return translate('{m} min {s} sec', { m: Math.floor(s / 60), s: two(s % 60) });
  if (s < 86400) return translate('{h} hr {m} min', { h: Math.floor(s / 3600), m: two(Math.floor((s % 3600) / 60)) });
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  return d === 1 ? translate('{d} day {h} hr', { d, h }) : translate('{d} days {h} hr', { d, h });
}

export function formatMediaLength(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function dateFormat(locale: string, variant: string, options: Intl.DateTimeFormatOptions) {
  const key = `${locale}|${variant}`;
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(locale, options)));
  return f;
}

export function formatShortDateTime(ms: number | null | undefined, now: number = Date.now()): string {
  if (ms == null || !Number.isFinite(ms)) return '';
  const withYear = new Date(ms).getFullYear() !== new Date(now).getFullYear();
  const options: Intl.DateTimeFormatOptions = {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
    ...(withYear ? { year: 'numeric' } : {}),
  };
  return dateFormat(currentLocale(), withYear ? 'short-year' : 'short', options).format(ms);
}

export function formatLongDateTime(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms)) return '';
  return dateFormat(currentLocale(), 'long', { dateStyle: 'full', timeStyle: 'medium' }).format(ms);
}

export function percentOf(d: Pick<DownloadInfo, 'size' | 'downloaded'>): number | null {
  if (d.size == null || !(d.size > 0)) return null;
  return Math.min(100, (d.downloaded / d.size) * 100);
}

export function formatPercent(d: Pick<DownloadInfo, 'size' | 'downloaded'>): string {
  const p = percentOf(d);
  return p == null ? '' : percentText(p);
}

// Per locale what comes before and after a percentage's number ("", " %" in German), from Intl's percent form.
const percentForms = new Map<string, [string, string]>();

/**
 * A percentage (0 to 100) in the language's form, its number as `twoDecimals` writes sizes ("7,06 %" in
 * German, "7.06%" in English), or whole with `digits` 0.
 */
export function percentText(value: number, digits: 0 | 2 = 2, locale: string = currentLocale()): string {
  let form = percentForms.get(locale);
  if (!form) {
    const parts = new Intl.NumberFormat(locale, { style: 'percent', numberingSystem: 'latn' }).formatToParts(0.5);
    const at = parts.findIndex((p) => p.type === 'integer');
    const text = (from: number, to?: number) =>
      parts
        .slice(from, to)
        .map((p) => p.value)
        .join('');
    percentForms.set(locale, (form = at < 0 ? ['', '%'] : [text(0, at), text(at + 1)]));
  }
  const n = digits === 0 ? String(Math.round(value)) : twoDecimals(value, locale);
  return `${form[0]}${n}${form[1]}`;
}

const STAGES: readonly string[] = [
  markText('Finishing'),
  markText('Virus checking'),
  markText('Joining segments'),
  markText('Merging audio and video'),
  markText('Extracting audio'),
  markText('Converting'),
];

export function statusText(d: Pick<DownloadInfo, 'status' | 'stage' | 'size' | 'downloaded'>): string {
  switch (d.status) {
    case 'completed':
      return translate('Complete');
    case 'failed':
      return translate('Error');
    case 'queued':
      return translate('Queued');
    case 'stopped':
      return translate('Stopped');
    case 'connecting':
      return translate('Connecting…');
    case 'processing':
      if (!d.stage) return translate('Processing…');
      return STAGES.includes(d.stage) ? translate(d.stage) : d.stage;
    case 'downloading':
      return percentOf(d) == null ? translate('{size} received', { size: formatSize(d.downloaded) }) : formatPercent(d);
    default:
      return String(d.status);
  }
}

const BUILTIN_NAMES: readonly string[] = [
  markText('Main download queue'),
  markText('Synchronization queue'),
  markText('General'),
  markText('Compressed'),
  markText('Documents'),
  markText('Music'),
  markText('Programs'),
  markText('Video'),
];

export function builtinName(name: string): string {
  return BUILTIN_NAMES.includes(name) ? translate(name) : name;
}

export function formatVersion(version: string): string {
  const m = /^(\d+)\.(\d+)\.0$/.exec(version);
  return m ? `${m[1]}.${m[2]}` : version;
}

import { describe, expect, it } from 'vitest';
import { formatDate, parseDate } from '../src/components/dateInput';
import { parseTime } from '../src/components/timeInput';
import { LANGUAGES } from '../src/i18n/i18n';

describe('a typed date', () => {
  it.each([
    // locale, typed, date
    ['en-GB', '15012027', '2027-01-15'],
    ['en-GB', '15/01/2027', '2027-01-15'],
    ['en-GB', '5/1/2027', '2027-01-05'],
    ['en-GB', '2027-01-15', '2027-01-15'],
    ['en-GB', '01152027', null],
    ['en-US', '01152027', '2027-01-15'],
    ['en-US', '1/15/2027', '2027-01-15'],
    ['de-DE', '15.01.2027', '2027-01-15'],
    ['de-DE', ' 15.1.2027 ', '2027-01-15'],
    ['ru-RU', '29.02.2028', '2028-02-29'],
    ['ru-RU', '29.02.2027', null],
    ['ja-JP', '2027/01/15', '2027-01-15'],
    ['ja-JP', '20270115', '2027-01-15'],
    ['ja-JP', '15/01/2027', null],
    ['zh-CN', '2027.1.15', '2027-01-15'],
    ['fr-FR', '31/04/2027', null],
    ['fr-FR', '15/01/27', null],
    ['pt-BR', '15-01-2027', '2027-01-15'],
    ['de-DE', '15.01.202', null],
    ['de-DE', '', null],
    ['de-DE', '15.13.2027', null],
    ['de-DE', 'morgen', null],
  ])('%s: %j is %s', (locale, typed, date) => {
    expect(parseDate(typed, locale)).toBe(date);
  });

  it('is shown in the form it is typed in, for every language of the program', () => {
    for (const { locale } of LANGUAGES) {
      const shown = formatDate('2027-01-05', locale);
      expect(shown, locale).toMatch(/^[\d./ -]+$/);
      expect(parseDate(shown, locale), `${locale}: ${shown}`).toBe('2027-01-05');
    }
    expect(formatDate('2027-01-05', 'de-DE')).toBe('05.01.2027');
    expect(formatDate(null, 'de-DE')).toBe('');
  });
});

describe('a typed time', () => {
  it.each([
    ['0445', '04:45'],
    ['445', '04:45'],
    ['4:45', '04:45'],
    ['23:59', '23:59'],
    ['2400', null],
    ['0460', null],
    ['44', null],
  ])('%j is %s', (typed, time) => {
    expect(parseTime(typed)).toBe(time);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  activateLanguage,
  configureI18n,
  currentLocale,
  isLanguageLoaded,
  loadLanguage,
  markText,
  resolveLanguage,
  translate,
} from '../src/i18n/i18n';
import { formatShortDateTime } from '../src/format/format';
import { readFileSync } from 'node:fs';
import { LOCALES, placeholders, usedKeys } from '../scripts/i18n-keys.mjs';

afterEach(() => {
  configureI18n({ loader: async () => ({}), preferred: () => [] });
});

describe('translate', () => {
  it.each([
    ['Pause', undefined, 'Pause'],
    ['{what}: {error}', { what: 'Open' }, 'Open: {error}'],
    ['{what}: {error}', { what: 'Open', error: 'gone' }, 'Open: gone'],
    ['{n} of {n}', { n: 3 }, '3 of 3'],
    ['{size} received', { size: null }, 'null received'],
    ['{a_1}{b}', { a_1: 'x', c: 'y' }, 'x{b}'],
    ['no {place holder}', { 'place holder': 1 }, 'no {place holder}'],
  ])('%s with %o', (text, values, out) => {
    expect(translate(text, values as never)).toBe(out);
  });

  it.each([
    ['ja', 'Folder for {name}', { name: '動画' }, '動画のフォルダー'],
    ['ja', 'Folder for {name}', { name: 'Videos' }, 'Videos のフォルダー'],
    ['ja', 'Folder for {name}', { name: '' }, ' のフォルダー'],
    [
      'ja',
      'Project loaded. Type the password for {user} again.',
      { user: '山田' },
      'プロジェクトを読み込みました。山田のパスワードをもう一度入力してください。',
    ],
    [
      'ja',
      'Project loaded. Type the password for {user} again.',
      { user: 'ann' },
      'プロジェクトを読み込みました。ann のパスワードをもう一度入力してください。',
    ],
    ['ja', 'Remember folder for {name}', { name: '圧縮ファイル' }, '圧縮ファイルのフォルダーとして記憶する'],
    ['de', 'Folder for {name}', { name: '動画' }, 'Ordner für 動画'],
  ])('%s: %s with %o keeps a space only beside Latin letters and digits', async (code, key, values, out) => {
    const tables = JSON.parse(readFileSync(new URL(`../src/locales/${code}.json`, import.meta.url), 'utf8'));
    configureI18n({ loader: async () => tables });
    await loadLanguage(code);
    activateLanguage(code);
    expect(translate(key, values)).toBe(out);
  });

  it('uses the active table, fills after translating, and shows English for missing or empty entries', async () => {
    configureI18n({
      loader: async () => ({
        'Could not load settings': 'Einstellungen nicht geladen',
        '{n} links': '{n} Links',
        Pause: '',
      }),
    });
    await loadLanguage('de');
    activateLanguage('de');
    expect(translate('Could not load settings')).toBe('Einstellungen nicht geladen');
    expect(translate('{n} links', { n: 4 })).toBe('4 Links');
    expect(translate('Pause')).toBe('Pause');
    expect(translate('Resume')).toBe('Resume');
  });

  it('markText returns its text unchanged', () => {
    expect(markText('Coffee')).toBe('Coffee');
  });
});

describe('choosing the language', () => {
  it.each([
    ['de', [], 'de'],
    ['system', ['fr-CA', 'en-US'], 'fr'],
    [undefined, ['fr-CA', 'en-US'], 'fr'],
    ['system', ['sv-SE'], 'en'],
    ['system', ['sv', 'PT-br'], 'pt'],
    ['klingon', [], 'en'],
  ])('%s with system languages %o gives %s', (code, preferred, out) => {
    configureI18n({ preferred: () => preferred });
    expect(resolveLanguage(code)).toBe(out);
  });

  it('a table that cannot be loaded leaves the language loaded and English', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    configureI18n({ loader: () => Promise.reject(new Error('missing')) });
    expect(await loadLanguage('ja')).toBe('ja');
    expect(isLanguageLoaded('ja')).toBe(true);
    expect(activateLanguage('ja')).toBe('ja');
    expect(translate('Pause')).toBe('Pause');
    expect(err).toHaveBeenCalledWith('cannot load the language', 'ja', expect.anything());
    err.mockRestore();
  });

  it('loads a table once, sharing a load under way', async () => {
    const loader = vi.fn(async () => ({}));
    configureI18n({ loader });
    await Promise.all([loadLanguage('ru'), loadLanguage('ru')]);
    await loadLanguage('ru');
    expect(loader).toHaveBeenCalledTimes(1);
  });

  it('pt formats dates with the pt-BR locale', async () => {
    await loadLanguage('pt');
    activateLanguage('pt');
    expect(currentLocale()).toBe('pt-BR');
    const ms = Date.UTC(2026, 2, 5, 14, 7);
    const expected = new Intl.DateTimeFormat('pt-BR', {
      month: 'short',
      day: 'numeric',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).format(ms);
    expect(formatShortDateTime(ms, Date.UTC(2026, 5, 1))).toBe(expected);
  });
});

describe('the shipped tables', () => {
  const readTable = async (code: string) =>
    JSON.parse(readFileSync(new URL(`../src/locales/${code}.json`, import.meta.url), 'utf8')) as Record<string, string>;
  const withPlaceholders = usedKeys().filter((k) => placeholders(k).length > 0);

  it.each(LOCALES)('%s: every text with placeholders is translated and filled', async (code) => {
    configureI18n({ loader: readTable });
    const table = await readTable(code);
    await loadLanguage(code);
    expect(activateLanguage(code)).toBe(code);
    const faults: string[] = [];
    for (const key of withPlaceholders) {
      const names = placeholders(key);
      const values = Object.fromEntries(names.map((n) => [n, `«${n}»`]));
      const out = translate(key, values);
      if (!table[key] || translate(key) !== table[key]) faults.push(`${key}: not from the table`);
      for (const n of names) {
        if (!out.includes(`«${n}»`)) faults.push(`${key}: ${n} not filled in ${JSON.stringify(out)}`);
        if (out.includes(`{${n}}`)) faults.push(`${key}: {${n}} left in ${JSON.stringify(out)}`);
      }
    }
    expect(faults).toEqual([]);
  });
});

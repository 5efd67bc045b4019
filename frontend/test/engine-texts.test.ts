import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { activateLanguage, configureI18n, loadLanguage, translateText } from '../src/i18n/i18n';

afterEach(() => {
  configureI18n({ loader: async () => ({}), preferred: () => [] });
});

async function use(code: string) {
  configureI18n({
    loader: async (c) => JSON.parse(readFileSync(new URL(`../src/locales/${c}.json`, import.meta.url), 'utf8')),
  });
  await loadLanguage(code);
  activateLanguage(code);
}

const retrying = {
  key: 'Retrying ({attempt} of {max}) in {seconds} s: {reason}',
  args: { attempt: '4', max: '10', seconds: '20' },
  texts: { reason: 'Could not connect to the server' },
};

describe('the engine texts', () => {
  it('are translated by key, with the values that are keys translated too', async () => {
    await use('ru');
    expect(translateText(retrying, 'unused')).toBe('Повтор (4 из 10) через 20 с: Не удалось подключиться к серверу');
    await use('ja');
    expect(
      translateText(
        { key: 'Connected. Size: {size} bytes, resume supported', args: { size: '300000' }, texts: {} },
        'unused',
      ),
    ).toBe('接続しました。サイズ: 300000 バイト、再開に対応');
  });

  it('show in English as the engine wrote them, and a text without a key as it is', async () => {
    await use('en');
    expect(translateText(retrying, 'unused')).toBe('Retrying (4 of 10) in 20 s: Could not connect to the server');
    await use('de');
    expect(translateText(null, 'Connecting... (an older line)')).toBe('Connecting... (an older line)');
    // A server's own words stay as they are inside a translated text.
    expect(translateText({ key: 'Error: {error}', args: { error: 'HTTP 404 Not Found' }, texts: {} }, 'unused')).toBe(
      'Fehler: HTTP 404 Not Found',
    );
  });
});

describe('an error inside an engine text', () => {
  it('has its known sentence translated and its detail kept', async () => {
    await use('ru');
    const line = {
      key: '{error} \u2014 retry {attempt} in {seconds} s',
      args: { attempt: '1', seconds: '5', detail: 'Failed to connect to 127.0.0.1 port 9 after 0 ms' },
      texts: { error: '{reason}: {detail}', reason: 'Could not connect to the server' },
    };
    expect(translateText(line, 'unused')).toBe(
      'Не удалось подключиться к серверу: Failed to connect to 127.0.0.1 port 9 after 0 ms \u2014 попытка 1 через 5 с',
    );
  });
});

import { describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { checkTables, keysInSource, keysInTree, readTables } from '../scripts/i18n-keys.mjs';

const src = fileURLToPath(new URL('../src', import.meta.url));

describe('translation keys', () => {
  it('finds the keys of translate, t and markText calls with literal texts', () => {
    const code = `
      translate('Could not load settings');
      t("{n} links", { n });
      markText(\`Tokyo Night\`);
      translate('It\\'s done');
      translate(variable);
      formatTranslate('not a call of ours');
      t(\`\${x} dynamic\`);
    `;
    expect(keysInSource(code)).toEqual(['Could not load settings', '{n} links', 'Tokyo Night', "It's done"]);
  });

  it('the sources use the texts the shell and windows need', () => {
    const keys = keysInTree(src);
    for (const k of ['{what}: {error}', 'Could not load settings', 'Something went wrong in this window.', 'Rosé Pine Dawn', '{d} days {h} hr', 'Download complete'])
      expect(keys).toContain(k);
  });

  it('the nine tables hold the same keys and keep every placeholder', () => {
    expect(checkTables(readTables(`${src}/locales`))).toEqual([]);
  });

  it('reports a missing key, a lost placeholder and a foreign one', () => {
    const problems = checkTables({
      de: { '{what}: {error}': '{what}: {fehler}', 'Pause': 'Pause', '{n} links': '' },
      fr: { '{what}: {error}': '{error} : {what}', 'Pause': 'Pause' },
    });
    expect(problems).toEqual([
      'de: "{what}: {error}" has placeholders {fehler,what} instead of {error,what}',
      'fr: missing key "{n} links"',
    ]);
  });
});

import { describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { checkTables, keysInCxx, keysInSource, readTables, usedKeys } from '../scripts/i18n-keys.mjs';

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

  it("finds the shell's texts in tr and mark_text calls, not in other tr functions", () => {
    const code = `
      {i18n::tr("Tasks"), {item("about", i18n::mark_text("About Jorv")), item("x", "Not marked")}};
      return i18n::fill(i18n::tr("Jorv — {n} active download(s)"), {{"n", n}});
      constexpr KindInfo k{"fileinfo", mark_text( "Download File Info" ), 560, 230};
      tr("Say \\"hi\\"");
      spec.title = tr(info->title);
      platform.tr("member"); ptr->tr("pointer"); std::tr("other");
    `;
    expect(keysInCxx(code)).toEqual([
      'Tasks',
      'About Jorv',
      'Jorv — {n} active download(s)',
      'Download File Info',
      'Say "hi"',
    ]);
  });

  it('the sources use the texts the shell and windows need', () => {
    const keys = usedKeys();
    for (const k of [
      '{what}: {error}',
      'Could not load settings',
      'Something went wrong in this window.',
      'Rosé Pine Dawn',
      '{d} days {h} hr',
      'Download complete',
      'Jorv — {n} active download(s)',
      'Grab Links from Clipboard',
      'Play while downloading',
    ])
      expect(keys).toContain(k);
  });

  it('every key in use is translated in the nine tables with its placeholders, and no table holds another key', () => {
    expect(checkTables(readTables(`${src}/locales`), usedKeys())).toEqual([]);
  });

  it('reports a missing key, a lost placeholder and a foreign one', () => {
    const problems = checkTables({
      de: { '{what}: {error}': '{what}: {fehler}', Pause: 'Pause', '{n} links': '' },
      fr: { '{what}: {error}': '{error} : {what}', Pause: 'Pause' },
    });
    expect(problems).toEqual([
      'de: "{what}: {error}" has placeholders {fehler,what} instead of {error,what}',
      'fr: missing key "{n} links"',
    ]);
  });

  it('against the keys in use: an untranslated, a missing and a stale key', () => {
    const used = ['Pause', '{n} links'];
    const problems = checkTables(
      {
        de: { Pause: ' ', '{n} links': '{n} Links', 'Old text': 'Alter Text' },
        fr: { Pause: 'Pause' },
      },
      used,
    );
    expect(problems).toEqual([
      'de: "Pause" is not translated',
      'de: "Old text" is used nowhere',
      'fr: missing key "{n} links"',
    ]);
  });
});

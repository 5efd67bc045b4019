// Every kind of failure the program gives (core/failure.hpp's kFailureKinds) as the windows show it: the
// list's status cell and tooltip, the progress window's status row, File Info's warning and a command's
// failure, each the kind's sentence in the user's language with its values, and its detail after it once.
// tests/core/manager/failure_kinds_test.cpp makes each kind happen and checks what the program sends.
import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import type { VNode } from 'preact';
import { activateLanguage, configureI18n, loadLanguage, type KeyedText } from '../src/i18n/i18n';
import { StatusCell, rowTitle } from '../src/main/rowCells';
import { statusLine } from '../src/progress/status';
import { CommandFailure } from '../src/shell/bridge';
import { errorText } from '../src/shell/commands';
import { FAILURE_KINDS, type FailureKind } from '../src/shell/contract.gen';
import { warningText } from '../src/shell/failures';
import type { DownloadInfo } from '../src/shell/types';

const TABLES = ['hi', 'ne', 'es', 'fr', 'de', 'pt', 'ru', 'zh', 'ja'];

function table(code: string): Record<string, string> {
  return JSON.parse(readFileSync(new URL(`../src/locales/${code}.json`, import.meta.url), 'utf8'));
}

/** The kinds and their sentences, as the program's one table lists them. */
function kinds(): { name: string; text: string; key: string }[] {
  const source = readFileSync(new URL('../../core/failure.hpp', import.meta.url), 'utf8');
  const row = /\{FailureKind::\w+,\s*"(\w+)",\s*"([^"]*)",\s*"([^"]*)"\}/g;
  return [...source.matchAll(row)].map(([, name, text, key]) => ({ name, text, key })).filter((k) => k.key);
}

async function use(code: string) {
  configureI18n({ loader: async (c) => table(c) });
  await loadLanguage(code);
  activateLanguage(code);
}

afterEach(() => {
  configureI18n({ loader: async () => ({}), preferred: () => [] });
});

// The values a sentence names, as a real failure gives them.
const VALUES: Record<string, string> = {
  code: '404',
  host: 'nowhere.invalid',
  needed: '201',
  free: '20',
  path: '/tmp/video.mkv',
};
const DETAIL = 'SSL certificate problem: self-signed certificate';

/** The text by key the program sends for a failure of this sentence: with a detail, "{reason}: {detail}". */
function sent(key: string, detail?: string): KeyedText {
  const args: Record<string, string> = {};
  for (const [, name] of key.matchAll(/\{(\w+)\}/g)) args[name] = VALUES[name];
  if (!detail) return { key, args, texts: {} };
  return { key: '{reason}: {detail}', args: { ...args, detail }, texts: { reason: key } };
}

function fill(text: string): string {
  return text.replace(/\{(\w+)\}/g, (_, name: string) => VALUES[name]);
}

/** The words of a drawn cell, its icons aside. */
function words(node: unknown): string {
  if (node == null || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(words).join('');
  const v = node as VNode<{ children?: unknown }>;
  if (typeof v.type === 'function') {
    const drawn = (v.type as (p: unknown) => unknown)(v.props);
    return words(drawn);
  }
  return words(v.props?.children);
}

/** The English words of `english` three letters or longer that `said` still holds; HTTP and MB, the product's
 * name and German's "Server" stay alike. */
function englishLeft(english: string, said: string): string[] {
  const alike = new Set(['http', 'mb', 'jorv', 'server']);
  const latin = (t: string) =>
    new Set(
      t
        .replace(/\{\w+\}/g, ' ')
        .toLowerCase()
        .match(/[a-z']+/g) ?? [],
    );
  const kept = latin(said);
  return [...latin(english)].filter((w) => w.length >= 3 && !alike.has(w) && kept.has(w));
}

describe('the kinds of failure', () => {
  it('are the kinds of the program, each worded in every table', () => {
    const listed = kinds();
    expect(listed.map((k) => k.name).sort()).toEqual([...FAILURE_KINDS].sort());
    for (const code of TABLES) {
      const tr = table(code);
      for (const { name, key } of listed)
        expect(tr[key], `${code} has no sentence for the kind ${name}: "${key}"`).toBeTruthy();
    }
  });

  it.each(['de', 'ja', 'ru'])(
    'read in %s as the sentence of their kind in every window, the detail after it once',
    async (code) => {
      await use(code);
      const tr = table(code);
      for (const { name, key, text } of kinds()) {
        const detail = text ? undefined : DETAIL;
        const keyed = sent(key, detail);
        const english = fill(key) + (detail ? `: ${detail}` : '');
        const sentence = fill(tr[key]);
        const d = { id: 1, status: 'failed', error: english, errorText: keyed, size: null, downloaded: 0 };
        const row = d as unknown as DownloadInfo;
        const shown = {
          list: words(StatusCell({ d: row })),
          tooltip: rowTitle(row) ?? '',
          progress: statusLine(row),
          fileInfo: warningText({ warning: english, warningText: keyed }) ?? '',
          command: errorText(new CommandFailure(name as FailureKind, english, text ? undefined : keyed)),
        };
        for (const [where, said] of Object.entries(shown)) {
          const trace = `${name} in the ${where}: ${said}`;
          expect(said, trace).toContain(sentence);
          if (detail) expect(said.split(detail).length - 1, trace).toBe(1);
          const around = detail ? said.replace(detail, '') : said;
          expect(englishLeft(key, around.replace(VALUES.host, '')), trace).toEqual([]);
        }
      }
    },
  );
});

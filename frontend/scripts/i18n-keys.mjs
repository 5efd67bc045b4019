#!/usr/bin/env node
// Lists every translation key the sources use, and checks the tables: the same keys in every table,
// and each translation keeping exactly the placeholders of its key.
//   node scripts/i18n-keys.mjs           prints the keys, one JSON string per line
//   node scripts/i18n-keys.mjs --check   checks the tables; exits 1 with the problems
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const LOCALES = ['hi', 'ne', 'es', 'fr', 'de', 'pt', 'ru', 'zh', 'ja'];

const CALL = /\b(?:translate|t|markText)\(\s*(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\$]|\\.)*)`)/g;

function unescape(s) {
  return s.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|.)/g, (_, e) => {
    if (e[0] === 'u') return String.fromCodePoint(parseInt(e.replace(/[u{}]/g, ''), 16));
    return { n: '\n', t: '\t' }[e] ?? e;
  });
}

export function keysInSource(text) {
  const keys = [];
  for (const m of text.matchAll(CALL)) keys.push(unescape(m[1] ?? m[2] ?? m[3]));
  return keys;
}

function* sourceFiles(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* sourceFiles(p);
    else if (/\.(ts|tsx)$/.test(name)) yield p;
  }
}

export function keysInTree(dir) {
  const keys = new Set();
  for (const file of sourceFiles(dir)) for (const k of keysInSource(readFileSync(file, 'utf8'))) keys.add(k);
  return [...keys].sort();
}

export function placeholders(text) {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

/** Problems of a set of tables ({code: {key: translation}}), as readable lines. */
export function checkTables(tables) {
  const problems = [];
  const codes = Object.keys(tables);
  const all = new Set(codes.flatMap((c) => Object.keys(tables[c])));
  for (const code of codes) {
    const table = tables[code];
    for (const key of all) if (!(key in table)) problems.push(`${code}: missing key ${JSON.stringify(key)}`);
    for (const [key, value] of Object.entries(table)) {
      if (typeof value !== 'string') {
        problems.push(`${code}: ${JSON.stringify(key)} is not a text`);
        continue;
      }
      if (value === '') continue;
      const want = placeholders(key).join(',');
      const got = placeholders(value).join(',');
      if (want !== got)
        problems.push(`${code}: ${JSON.stringify(key)} has placeholders {${got}} instead of {${want}}`);
    }
  }
  return problems;
}

export function readTables(localesDir) {
  return Object.fromEntries(LOCALES.map((c) => [c, JSON.parse(readFileSync(join(localesDir, `${c}.json`), 'utf8'))]));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
  if (process.argv.includes('--check')) {
    const problems = checkTables(readTables(join(src, 'locales')));
    for (const p of problems) console.error(p);
    process.exit(problems.length ? 1 : 0);
  }
  for (const k of keysInTree(src)) console.log(JSON.stringify(k));
}

#!/usr/bin/env node
// Lists every translation key the sources use (the front end's and the shell's), and checks the tables:
// every key in use is in every table with a non-empty translation keeping exactly its placeholders, and no
// table holds a key that nothing uses.
//   node scripts/i18n-keys.mjs           prints the keys, one JSON string per line
//   node scripts/i18n-keys.mjs --check   checks the tables; exits 1 with the problems
//   node scripts/i18n-keys.mjs --check de fr   checks only these tables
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

// The shell's texts: `i18n::tr("…")` where a text is shown, `mark_text("…")` where it is kept in a table and
// translated later. A member or another namespace's `tr` (`x.tr(`, `std::tr(`) is not ours.
const CXX_CALL = /(?<![\w.>:])(?:i18n::)?(?:tr|mark_text)\(\s*"((?:[^"\\\n]|\\.)*)"/g;

export function keysInSource(text) {
  const keys = [];
  for (const m of text.matchAll(CALL)) keys.push(unescape(m[1] ?? m[2] ?? m[3]));
  return keys;
}

export function keysInCxx(text) {
  return [...text.matchAll(CXX_CALL)].map((m) => unescape(m[1]));
}

function* sourceFiles(dir, pattern) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* sourceFiles(p, pattern);
    else if (pattern.test(name)) yield p;
  }
}

function collect(dir, pattern, extract) {
  const keys = new Set();
  for (const file of sourceFiles(dir, pattern)) for (const k of extract(readFileSync(file, 'utf8'))) keys.add(k);
  return [...keys].sort();
}

/** The front end's keys: the views under `dir`. */
export function keysInTree(dir) {
  return collect(dir, /\.(ts|tsx)$/, keysInSource);
}

/** The shell's keys: the C++ under `dir`. */
export function keysInShell(dir) {
  return collect(dir, /\.(cpp|hpp)$/, keysInCxx);
}

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND_SRC = join(here, '..', 'src');
export const SHELL_SRC = join(here, '..', '..', 'app');
export const ENGINE_TEXTS = join(here, '..', '..', 'core', 'texts.hpp');

/** The engine's keys: the string literals of its one table, `kKeys` in core/texts.hpp. */
export function keysInEngineTable(text) {
  const table = /kKeys\s*=\s*std::to_array<std::string_view>\(\{\n([\s\S]*?)\n\}\);/.exec(text);
  if (!table) throw new Error('core/texts.hpp: no kKeys table');
  const body = table[1].replace(/\/\/.*$/gm, '');
  return [...body.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => unescape(m[1]));
}

/** Every key that the front end, the shell or the engine uses. */
export function usedKeys(frontendSrc = FRONTEND_SRC, shellSrc = SHELL_SRC, engineTexts = ENGINE_TEXTS) {
  const engine = keysInEngineTable(readFileSync(engineTexts, 'utf8'));
  return [...new Set([...keysInTree(frontendSrc), ...keysInShell(shellSrc), ...engine])].sort();
}

export function placeholders(text) {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
}

/**
 * Problems of a set of tables ({code: {key: translation}}), as readable lines. Without `used`, the tables are
 * only compared with each other (same keys, placeholders kept, empty translations allowed); with the keys in
 * use, every one must be translated in every table and no table may hold another key.
 */
export function checkTables(tables, used) {
  const problems = [];
  const codes = Object.keys(tables);
  const all = used ? new Set(used) : new Set(codes.flatMap((c) => Object.keys(tables[c])));
  for (const code of codes) {
    const table = tables[code];
    for (const key of all) if (!Object.hasOwn(table, key)) problems.push(`${code}: missing key ${JSON.stringify(key)}`);
    for (const [key, value] of Object.entries(table)) {
      if (!all.has(key)) {
        problems.push(`${code}: ${JSON.stringify(key)} is used nowhere`);
        continue;
      }
      if (typeof value !== 'string') {
        problems.push(`${code}: ${JSON.stringify(key)} is not a text`);
        continue;
      }
      if (value.trim() === '') {
        if (used) problems.push(`${code}: ${JSON.stringify(key)} is not translated`);
        continue;
      }
      const want = placeholders(key).join(',');
      const got = placeholders(value).join(',');
      if (want !== got) problems.push(`${code}: ${JSON.stringify(key)} has placeholders {${got}} instead of {${want}}`);
    }
  }
  return problems;
}

export function readTables(localesDir) {
  return Object.fromEntries(LOCALES.map((c) => [c, JSON.parse(readFileSync(join(localesDir, `${c}.json`), 'utf8'))]));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  if (process.argv.includes('--check')) {
    const only = process.argv.slice(2).filter((a) => LOCALES.includes(a));
    const tables = readTables(join(FRONTEND_SRC, 'locales'));
    for (const code of LOCALES) if (only.length && !only.includes(code)) delete tables[code];
    const problems = checkTables(tables, usedKeys());
    for (const p of problems) console.error(p);
    process.exit(problems.length ? 1 : 0);
  }
  for (const k of usedKeys()) console.log(JSON.stringify(k));
}

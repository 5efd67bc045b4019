export interface Language {
  code: string;
  name: string;
  locale: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: 'en', name: 'English', locale: 'en-GB' },
  { code: 'hi', name: 'हिन्दी', locale: 'hi-IN' },
  { code: 'ne', name: 'नेपाली', locale: 'ne-NP' },
  { code: 'es', name: 'Español', locale: 'es-ES' },
  { code: 'fr', name: 'Français', locale: 'fr-FR' },
  { code: 'de', name: 'Deutsch', locale: 'de-DE' },
  { code: 'pt', name: 'Português (Brasil)', locale: 'pt-BR' },
  { code: 'ru', name: 'Русский', locale: 'ru-RU' },
  { code: 'zh', name: '简体中文', locale: 'zh-CN' },
  { code: 'ja', name: '日本語', locale: 'ja-JP' },
];

type Table = Record<string, string>;
export type TableLoader = (code: string) => Promise<Table>;

const modules = import.meta.glob<{ default: Table }>('../locales/*.json');
let loader: TableLoader = async (code) => {
  const load = modules[`../locales/${code}.json`];
  if (!load) throw new Error(`no table for ${code}`);
  return (await load()).default;
};
let preferred: () => readonly string[] = () => (typeof navigator !== 'undefined' ? (navigator.languages ?? []) : []);

const tables = new Map<string, Table>([['en', {}]]);
const loading = new Map<string, Promise<string>>();
let activeCode = 'en';
let activeTable: Table = {};
const listeners = new Set<() => void>();

/** Tests replace where tables and the system's languages come from; this also forgets loaded tables. */
export function configureI18n(opts: { loader?: TableLoader; preferred?: () => readonly string[] }) {
  if (opts.loader) loader = opts.loader;
  if (opts.preferred) preferred = opts.preferred;
  tables.clear();
  tables.set('en', {});
  loading.clear();
  activeCode = 'en';
  activeTable = {};
}

/** Called whenever a table has finished loading. */
export function onLanguageLoaded(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

const known = (code: string) => LANGUAGES.some((l) => l.code === code);

export function resolveLanguage(code: string | null | undefined): string {
  if (code && known(code)) return code;
  for (const tag of preferred()) {
    const primary = tag.split('-')[0].toLowerCase();
    if (known(primary)) return primary;
  }
  return 'en';
}

export function isLanguageLoaded(code: string | null | undefined): boolean {
  return tables.has(resolveLanguage(code));
}

export function loadLanguage(code: string | null | undefined): Promise<string> {
  const resolved = resolveLanguage(code);
  if (tables.has(resolved)) return Promise.resolve(resolved);
  let p = loading.get(resolved);
  if (!p) {
    p = loader(resolved)
      .then(
        (table) => {
          tables.set(resolved, table);
        },
        (err) => {
          console.error('cannot load the language', resolved, err);
          tables.set(resolved, {});
        },
      )
      .then(() => {
        loading.delete(resolved);
        for (const fn of [...listeners]) fn();
        return resolved;
      });
    loading.set(resolved, p);
  }
  return p;
}

export function activateLanguage(code: string | null | undefined): string {
  activeCode = resolveLanguage(code);
  activeTable = tables.get(activeCode) ?? {};
  if (typeof document !== 'undefined') document.documentElement.lang = activeCode;
  return activeCode;
}

export function currentLanguage(): string {
  return activeCode;
}

export function currentLocale(): string {
  return LANGUAGES.find((l) => l.code === activeCode)?.locale ?? 'en-GB';
}

export type Values = Record<string, string | number | null | undefined>;

// Japanese and Chinese set a space between their own script and Latin letters or digits only: a table writes
// one beside a placeholder ("{name} のフォルダー"), which a value in their script ("動画") does not keep.
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\u3000-\u303f\uff00-\uffef]/u;
const SPACED_SCRIPT = new Set(['ja', 'zh']);

function joined(before: string, value: string, after: string): [string, string] {
  if (!value) return [before, after];
  const close = (edge: string, space: string, next: string | undefined) =>
    space === ' ' && next !== undefined && CJK.test(next) && CJK.test(edge);
  if (close(value[0], before.slice(-1), before.slice(-2, -1) || undefined)) before = before.slice(0, -1);
  if (close(value[value.length - 1], after[0], after[1])) after = after.slice(1);
  return [before, after];
}

/** Replaces each `{name}` whose name is among the values; others stay as written. */
export function fill(text: string, values: Values): string {
  const spaced = SPACED_SCRIPT.has(activeCode);
  const parts = text.split(/\{(\w+)\}/g);
  let out = parts[0];
  for (let i = 1; i < parts.length; i += 2) {
    const name = parts[i];
    let after = parts[i + 1];
    if (!Object.prototype.hasOwnProperty.call(values, name)) {
      out += `{${name}}${after}`;
      continue;
    }
    const value = String(values[name]);
    if (spaced) [out, after] = joined(out, value, after);
    out += value + after;
  }
  return out;
}

export function translate(text: string, values?: Values): string {
  const entry = activeTable[text];
  const out = entry ? entry : text;
  return values ? fill(out, values) : out;
}

export const t = translate;

/** A text the engine gave by its key (core/texts.hpp): the key's translation with its values, the values that
 * are keys themselves translated too (core/texts.hpp `Text`). */
export interface KeyedText {
  key: string;
  args: Record<string, string>;
  texts: Record<string, string>;
}

/** The engine's text in the user's language; without its key, its plain (English) form as it is. */
export function translateText(text: KeyedText | null | undefined, plain: string): string {
  if (!text) return plain;
  // A value that is a key naming values of its own is filled from the same values, once.
  const values: Record<string, string> = { ...text.args };
  const keys = Object.entries(text.texts);
  for (const [name, key] of keys) if (!key.includes('{')) values[name] = translate(key);
  for (const [name, key] of keys) if (key.includes('{')) values[name] = translate(key, values);
  return translate(text.key, values);
}

/** Marks an English text kept in a table or list; it is translated where it is drawn. */
export function markText<T extends string>(text: T): T {
  return text;
}

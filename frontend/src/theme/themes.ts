import { markText } from '../i18n/i18n';

export type ThemeKind = 'light' | 'dark';
export interface Theme {
  id: string;
  name: string;
  kind: ThemeKind;
  /** frame, panel, accent, text */
  swatch: readonly [string, string, string, string];
}

export const THEMES: readonly Theme[] = [
  {
    id: 'system',
    name: markText('Same as the system'),
    kind: 'light',
    swatch: ['#eff1f5', '#202020', '#1f7aff', '#161a24'],
  },
  { id: 'light', name: markText('Light'), kind: 'light', swatch: ['#eff1f5', '#ffffff', '#1f7aff', '#161a24'] },
  { id: 'dark', name: markText('Dark'), kind: 'dark', swatch: ['#2b2b2b', '#1e1e1e', '#1f7aff', '#e8e8e8'] },
  {
    id: 'midnight',
    name: markText('Jorv Midnight'),
    kind: 'dark',
    swatch: ['#1c2130', '#131827', '#1f7aff', '#e6e9f0'],
  },
  {
    id: 'mocha',
    name: markText('Catppuccin Mocha'),
    kind: 'dark',
    swatch: ['#181825', '#1e1e2e', '#89b4fa', '#cdd6f4'],
  },
  { id: 'coffee', name: markText('Coffee'), kind: 'dark', swatch: ['#2a201b', '#1f1814', '#d29a5f', '#efe4d6'] },
  { id: 'nord', name: markText('Nord'), kind: 'dark', swatch: ['#3b4252', '#2e3440', '#88c0d0', '#eceff4'] },
  { id: 'tokyo', name: markText('Tokyo Night'), kind: 'dark', swatch: ['#16161e', '#1a1b26', '#7aa2f7', '#c0caf5'] },
  {
    id: 'rose-pine-dawn',
    name: markText('Rosé Pine Dawn'),
    kind: 'light',
    swatch: ['#f2e9e1', '#fffaf3', '#286983', '#575279'],
  },
];

export const HUES = {
  blue: '#2f7df6',
  green: '#2ea55a',
  orange: '#f08c2e',
  purple: '#9a5ef0',
  pink: '#e35a92',
  teal: '#1fa5b5',
  brown: '#b5814c',
  red: '#e5534b',
  indigo: '#5f66ec',
} as const;
export type Hue = keyof typeof HUES;

export function themeById(id: string | null | undefined): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

const systemDark = () => typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches;

export function resolveTheme(id: string | null | undefined, prefersDark: boolean = systemDark()): string {
  if (id && id !== 'system' && THEMES.some((t) => t.id === id)) return id;
  return prefersDark ? 'dark' : 'light';
}

let preview: string | null = null;
const previewListeners = new Set<() => void>();

/** The Options dialog's theme preview; while set it is applied instead of the setting. */
export function setThemePreview(id: string | null) {
  preview = id;
  for (const fn of [...previewListeners]) fn();
}
export function themePreview(): string | null {
  return preview;
}
export function onThemePreview(fn: () => void): () => void {
  previewListeners.add(fn);
  return () => previewListeners.delete(fn);
}

export function currentKind(): ThemeKind {
  return document.documentElement.dataset.kind === 'dark' ? 'dark' : 'light';
}

/** Sets the page root's theme attributes; returns what the native window's appearance should be. */
export function applyTheme(id: string | null | undefined, root: HTMLElement = document.documentElement) {
  const resolved = resolveTheme(id);
  const kind = themeById(resolved).kind;
  root.dataset.theme = resolved;
  root.dataset.kind = kind;
  root.style.colorScheme = kind;
  return { resolved, kind, appearance: id === 'system' || !THEMES.some((t) => t.id === id) ? 'system' : kind };
}

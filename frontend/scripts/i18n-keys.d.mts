export const LOCALES: string[];
export function keysInSource(text: string): string[];
export function keysInTree(dir: string): string[];
export function placeholders(text: string): string[];
export function checkTables(tables: Record<string, Record<string, unknown>>): string[];
export function readTables(localesDir: string): Record<string, Record<string, string>>;

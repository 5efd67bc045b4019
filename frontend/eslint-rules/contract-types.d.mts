import type { Linter, Rule } from 'eslint';

export function generatedNames(source?: string): Set<string>;
export const noContractCopies: Rule.RuleModule;
export function contractGuard(files: string[]): Linter.Config;

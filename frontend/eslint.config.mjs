// Lints the front end, the browser tests and the benchmark scripts. scripts/lint runs it from the
// repository's root (eslint -c frontend/eslint.config.mjs), so the patterns below start there.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { contractGuard } from './eslint-rules/contract-types.mjs';

export default defineConfig(
  {
    ignores: [
      '**/node_modules/',
      '**/dist/',
      'build/',
      'build-*/',
      'third_party/',
      'tests/fixtures/',
      'frontend/src/shell/contract.gen.ts',
    ],
  },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    rules: {
      '@typescript-eslint/no-unused-vars': [
        'error',
        // `_name` marks a parameter kept for its position; `{ dropped, ...rest }` drops fields on purpose.
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
  {
    files: ['frontend/src/**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    // Only the rule that catches broken hook order: the effects here key on ids on purpose, so the
    // dependency-list rule would mostly ask for churn.
    rules: { 'react-hooks/rules-of-hooks': 'error' },
  },
  contractGuard(['frontend/src/**/*.{ts,tsx}']),
  {
    files: ['frontend/test/**', 'frontend/scripts/**', 'frontend/*.ts', 'bench/**', 'tests/e2e/**'],
    // The browser tests and the benchmarks hand functions to the page, which run there.
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);

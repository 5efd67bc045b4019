import { ESLint } from 'eslint';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { contractGuard, generatedNames } from '../eslint-rules/contract-types.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const fixture = 'frontend/test/fixtures/contract-copies.ts';

async function reported(files: string[], ruleFiles: string[]) {
  const eslint = new ESLint({
    cwd: root,
    overrideConfigFile: 'frontend/eslint.config.mjs',
    overrideConfig: contractGuard(ruleFiles),
    ignore: false,
  });
  const results = await eslint.lintFiles(files);
  return results.flatMap((r) =>
    r.messages.map((m) => ({ file: r.filePath, line: m.line, rule: m.ruleId, text: m.message })),
  );
}

describe('the contract guard', () => {
  it('reads the generated records by name', () => {
    const names = generatedNames();
    for (const name of ['Settings', 'Queue', 'ZipListing', 'PendingLinks', 'Commands']) expect(names).toContain(name);
    expect(names).not.toContain('refusalTexts');
  });

  it('refuses copies and casts through unknown or any, and only those, in its fixture', async () => {
    const marked = readFileSync(join(root, fixture), 'utf8')
      .split('\n')
      .flatMap((line, i) => {
        if (line.trim() === '// refused') return [i + 2];
        return line.endsWith('// refused') ? [i + 1] : [];
      });
    const messages = await reported([fixture], [fixture]);
    expect(messages.filter((m) => m.rule !== 'contract/no-copies')).toEqual([]);
    expect(messages.map((m) => m.line)).toEqual(marked);
  }, 60_000);
});

// Type-checks contract-fixture/calls.ts and compares tsc's errors with the lines it marks `fails: TSnnnn`:
// every marked line must fail with its code, and no other line may fail.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, 'contract-fixture', 'calls.ts');
const tsc = join(here, '..', 'node_modules', '.bin', 'tsc');
const run = spawnSync(tsc, ['--noEmit', '--pretty', 'false', '-p', join(here, 'contract-fixture')], {
  encoding: 'utf8',
});
const output = `${run.stdout}${run.stderr}`;

const want = new Map();
readFileSync(fixture, 'utf8')
  .split('\n')
  .forEach((line, i) => {
    const m = /\/\/ fails: (TS\d+)/.exec(line);
    if (m) want.set(i + 1, m[1]);
  });

const got = new Map();
const stray = [];
for (const line of output.split('\n')) {
  const m = /^(.*)\((\d+),\d+\): error (TS\d+):/.exec(line);
  if (!m) continue;
  if (!m[1].endsWith('calls.ts')) stray.push(line);
  else got.set(Number(m[2]), [...(got.get(Number(m[2])) ?? []), m[3]]);
}

const failures = [...stray.map((l) => `an error outside the fixture: ${l}`)];
for (const [line, code] of want) {
  const codes = got.get(line) ?? [];
  if (!codes.includes(code))
    failures.push(`line ${line} should fail with ${code}; tsc gave ${codes.join(', ') || 'nothing'}`);
}
for (const [line, codes] of got)
  if (!want.has(line)) failures.push(`line ${line} should pass; tsc gave ${codes.join(', ')}`);
if (want.size === 0) failures.push('the fixture marks no line');

if (failures.length) {
  console.error(failures.join('\n'));
  console.error(output);
  process.exit(1);
}
console.log(`tsc refuses all ${want.size} wrong calls of the fixture and passes the right ones`);

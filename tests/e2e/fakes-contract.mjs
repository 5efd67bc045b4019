// The test fakes against the program's command index: every command a fake answers must be a command of
// the program, read with the program's argument keys, and every platform operation the fake bridge answers
// must be a window command. The index comes from jorv-page-contract --json.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeBridge } from './fake-bridge.mjs';
import { fakeAdds } from './fake-adds.mjs';
import { fakeOptions } from './fake-options.mjs';

const at = process.argv.indexOf('--describe');
if (at < 0) throw new Error('usage: fakes-contract.mjs --describe <jorv-page-contract>');
const index = JSON.parse(execFileSync(process.argv[at + 1], ['--json'], { encoding: 'utf8' }));

/** The keys a command's fake reads: those of its destructured first parameter; null when it takes none. */
export function argKeys(fn) {
  const src = Function.prototype.toString.call(fn);
  const m = /^\s*(?:async\s+)?(?:function\b[^(]*|[\w$]+\s*)?\(\s*(\{[^}]*\}|[\w$]*)/.exec(src);
  if (!m || !m[1].startsWith('{')) return m && m[1] ? null : [];
  return m[1]
    .slice(1, -1)
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part && !part.startsWith('...'))
    .map((part) => part.split(/[:=]/)[0].trim());
}

const failures = [];
function check(where, commands) {
  for (const [name, fn] of Object.entries(commands)) {
    const keys = index.commands[name];
    if (!keys) {
      failures.push(`${where}: ${name} is not a command of the program`);
      continue;
    }
    for (const key of argKeys(fn) ?? []) {
      if (!keys.includes(key))
        failures.push(`${where}: ${name} reads \`${key}\`; the program's arguments are [${keys.join(', ')}]`);
    }
  }
}

// The reader itself, on the shapes the fakes are written in.
const shapes = [
  [() => null, []],
  [({ id }) => id, ['id']],
  [async ({ id, req }) => [id, req], ['id', 'req']],
  [({ queue: next, ids = [] }) => [next, ids], ['queue', 'ids']],
  [
    {
      get_pending({ id }) {
        return id;
      },
    }.get_pending,
    ['id'],
  ],
  [(args) => args, null],
];
for (const [fn, want] of shapes) {
  const got = argKeys(fn);
  if (JSON.stringify(got) !== JSON.stringify(want))
    failures.push(`argKeys(${fn}) gave ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
}

const dist = mkdtempSync(join(tmpdir(), 'jorv-fakes-'));
const bridge = await startFakeBridge({ dist, tick: false });
try {
  check('fake-bridge.mjs and fake-main.mjs', bridge.commands);
  const noop = { broadcast() {}, state: {} };
  check('fake-adds.mjs', fakeAdds().commands(noop));
  check('fake-options.mjs', fakeOptions().commands(noop));
  const source = readFileSync(new URL('./fake-bridge.mjs', import.meta.url), 'utf8');
  const ops = [...source.matchAll(/case '([\w-]+)':/g)].map((m) => m[1]);
  if (ops.length === 0) failures.push('fake-bridge.mjs answers no platform operation: the check found nothing to read');
  for (const op of ops)
    if (!index.window[op]) failures.push(`fake-bridge.mjs: platform operation ${op} is not a window command`);
} finally {
  await bridge.close();
  rmSync(dist, { recursive: true, force: true });
}

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`the fakes answer ${Object.keys(bridge.commands).length}+ commands, all of them the program's`);

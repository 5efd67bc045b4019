// The self-test window against the real program behind its HTTP test bridge and jorv-selftest-server: the
// full run passes every step and writes selftest.json into the data folder (a failure names each failed step);
// selftest_eval hands its script to the harness.
// Usage: node selftest-real.e2e.mjs --jorv PATH --server PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { arg, inOrder, launchChromium, startJorv, tempHome, until } from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const serverPath = resolve(arg('server'));
const pagesDir = resolve(arg('pages'));
const screens = join(resolve(arg('out')), 'screens');
mkdirSync(screens, { recursive: true });

const step = inOrder();

/** jorv-selftest-server on a free loopback port; it ends when its stdin closes. */
async function startSite() {
  const proc = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (b) => (out += b));
  // ffmpeg makes its streams first.
  const port = await until('the self-test site', () => out.match(/^port (\d+)$/m)?.[1], 60000);
  return { port: Number(port), stop: () => proc.stdin.end() };
}

const site = await startSite();
const { tmp, env, dataDir } = tempHome('jorv-selftest-');
const dir = join(tmp, 'st');
env.JORV_SELFTEST = `base=http://127.0.0.1:${site.port}&dir=${dir}`;
const jorv = await startJorv(jorvPath, { env, dataDir, args: ['--pages', pagesDir] });
const browser = await launchChromium();

try {
  let open;
  await step('the program opens the self-test window with the variable in its address', async () => {
    open = await jorv.controlFor('open', 'selftest', 30000);
    assert.equal(open.title, 'Jorv self-test');
    assert.deepEqual([open.width, open.height], [760, 640]);
    assert.ok(open.page.endsWith(`#/selftest?${env.JORV_SELFTEST}`), open.page);
    assert.equal(statSync(dir).mode & 0o777, 0o700);
  });

  await step('the full run passes every step and writes its report', async () => {
    const page = await (await browser.newContext({ viewport: { width: 760, height: 640 } })).newPage();
    await page.goto(open.url);
    await page.getByText('Self-test finished').waitFor({ timeout: 480000 });
    await page.screenshot({ path: join(screens, 'selftest-window.png'), fullPage: true });
    const file = join(dataDir, 'selftest.json');
    await until('selftest.json', () => existsSync(file), 15000);
    const report = JSON.parse(readFileSync(file, 'utf8'));
    const failed = report.results.filter((r) => !r.ok).map((r) => `${r.name}: ${r.detail}`);
    assert.deepEqual(failed, [], `failed steps:\n${failed.join('\n')}`);
    assert.equal(report.failed, 0);
    assert.equal(report.passed, report.results.length);
    assert.ok(report.results.length >= 30, `${report.results.length} steps`);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(await page.locator('tr.failed').count(), 0);
  });

  await step('selftest_eval reaches the harness as a script for that window', async () => {
    await jorv.call('selftest_eval', { label: 'selftest', js: 'window.__probe = 1' }, 'selftest');
    const script = await jorv.controlFor('script', 'selftest', 15000);
    assert.equal(script.script, 'window.__probe = 1');
    await assert.rejects(jorv.call('selftest_eval', { label: 'player-999', js: '1' }, 'selftest'), {
      message: 'no such window',
    });
  });
} finally {
  await browser.close();
  await jorv.stop();
  site.stop();
}

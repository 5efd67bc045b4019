// The main window against the real program behind its HTTP test bridge, with real downloads from nginx:
// add through the Add URL dialog (the offer confirmed through the bridge), progress, pause and resume,
// sorting and search, the Batch preview, a queue made in the Scheduler running one file at a time with its
// when-done countdown, and delete with files chosen by keys.
// Usage: node mainwindow-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get, request } from 'node:http';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, tempHome, until as waitUntil } from './support.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || !process.argv[i + 1]) throw new Error(`--${name} is required`);
  return process.argv[i + 1];
};
const jorvPath = resolve(arg('jorv'));
const pagesDir = resolve(arg('pages'));
const screens = join(resolve(arg('out')), 'screens');
mkdirSync(screens, { recursive: true });

let failures = 0;
let passes = 0;
let skipRest = false;
async function check(name, fn) {
  if (skipRest) {
    console.log(`skip ${name}`);
    return;
  }
  try {
    await fn();
    passes++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    skipRest = true; // each step builds on the one before
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
  }
}

const until = (what, fn, ms = 15000) => waitUntil(what, fn, ms);


const { tmp, home, env, dataDir } = tempHome('jorv-mainwin-');
env.XDG_DOWNLOAD_DIR = join(home, 'Downloads');
mkdirSync(env.XDG_DOWNLOAD_DIR, { recursive: true });
const downloads = env.XDG_DOWNLOAD_DIR;

// nginx: a large file served slowly enough to watch, and two for the queue
const site = join(tmp, 'site');
const web = join(tmp, 'nginx');
mkdirSync(site);
mkdirSync(web);
const files = { 'big.bin': randomBytes(12 << 20), 'first.bin': randomBytes(3 << 20), 'second.bin': randomBytes(3 << 20) };
for (const [name, data] of Object.entries(files)) writeFileSync(join(site, name), data);
const webPort = await freePort();
writeFileSync(
  join(web, 'nginx.conf'),
  `daemon off;
master_process off;
worker_processes 1;
pid ${web}/nginx.pid;
error_log ${web}/error.log warn;
events { worker_connections 128; }
http {
  access_log off;
  client_body_temp_path ${web}/body; proxy_temp_path ${web}/proxy; fastcgi_temp_path ${web}/fastcgi;
  uwsgi_temp_path ${web}/uwsgi; scgi_temp_path ${web}/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:${webPort}; root ${site}; limit_rate 128k; }
}
`,
);
const nginx = spawn('nginx', ['-p', `${web}/`, '-c', join(web, 'nginx.conf'), '-e', join(web, 'error.log')], { stdio: 'ignore' });
const address = (name) => `http://127.0.0.1:${webPort}/${name}`;

const jorv = spawn(jorvPath, ['--headless', '--http-bridge', '127.0.0.1:0', '--pages', pagesDir], { env, stdio: ['ignore', 'inherit', 'inherit'] });
let jorvExit = null;
jorv.on('exit', (code, signal) => (jorvExit = { code, signal }));
const bridgeFile = join(dataDir, 'bridge.json');
const { port, token } = await until('bridge.json', () => {
  if (jorvExit) throw new Error(`jorv ended early: ${JSON.stringify(jorvExit)}`);
  if (!existsSync(bridgeFile)) return null;
  try {
    return JSON.parse(readFileSync(bridgeFile, 'utf8'));
  } catch {
    return null;
  }
});

const control = [];
const controlReq = get({ host: '127.0.0.1', port, path: '/control', headers: { 'X-Jorv-Token': token } }, (res) => {
  res.setEncoding('utf8');
  let buf = '';
  res.on('data', (chunk) => {
    buf += chunk;
    for (let i; (i = buf.indexOf('\n\n')) >= 0; ) {
      const data = buf
        .slice(0, i)
        .split('\n')
        .filter((l) => l.startsWith('data: '))
        .map((l) => l.slice(6))
        .join('\n');
      buf = buf.slice(i + 2);
      if (data) control.push(JSON.parse(data));
    }
  });
});
controlReq.on('error', () => {});

/** A command as the test harness sends it, in the main window's name. */
function call(name, args = {}) {
  return new Promise((res, rej) => {
    const body = JSON.stringify(args);
    const req = request(
      { host: '127.0.0.1', port, method: 'POST', path: `/ipc/${name}`, headers: { 'X-Jorv-Token': token, 'X-Jorv-Label': 'main', 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      (r) => {
        let text = '';
        r.setEncoding('utf8');
        r.on('data', (c) => (text += c));
        r.on('end', () => (r.statusCode === 200 ? res(JSON.parse(text)) : rej(new Error(`${name}: ${r.statusCode} ${text}`))));
      },
    );
    req.on('error', rej);
    req.end(body);
  });
}

/** Confirms the offer of the newest file-info window, as the File Info window would. */
async function confirmNewestOffer(url, extra = {}) {
  const seen = control.filter((c) => c.type === 'open' && /^fileinfo-\d+$/.test(c.label)).length;
  return async () => {
    const open = await until('a file-info window', () => control.filter((c) => c.type === 'open' && /^fileinfo-\d+$/.test(c.label))[seen]);
    const id = Number(open.label.slice('fileinfo-'.length));
    return call('confirm_pending', { id, req: { url, saveDir: downloads, startNow: true, ...extra } });
  };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});

let page;
const row = (name) => page.locator('.dl-row', { has: page.locator('.col-name', { hasText: name }) });
const status = (name) => row(name).locator('.col-status');

try {
  await check('the main window loads from the real program', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    page = await (await browser.newContext({ viewport: { width: 1180, height: 720 } })).newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(open.url);
    await page.getByText('No downloads yet. Use Add URL or drop a link here.').waitFor();
    assert.equal(await page.title(), 'Jorv');
    assert.deepEqual(problems, []);
  });

  await check('a download added through Add URL shows its progress, pauses, resumes and completes', async () => {
    await page.keyboard.press('Control+n');
    const dlg = page.getByRole('dialog', { name: 'Add URL' });
    await dlg.waitFor();
    const confirm = await confirmNewestOffer(address('big.bin'));
    await page.keyboard.type(address('big.bin'));
    await page.keyboard.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await confirm();
    await row('big.bin').locator('.pbar').waitFor({ timeout: 15000 });
    const pct = async () => Number(((await status('big.bin').locator('.pbar-label').first().textContent({ timeout: 1000 }).catch(() => '')) ?? '').replace(/[^0-9.]/g, '')) || 0;
    const first = await pct();
    await until('progress', async () => (await pct()) > first).catch(async (e) => { console.log('status text:', await status('big.bin').textContent(), await page.$$eval('.dl-row', (r) => r.map((x) => x.textContent))); throw e; });
    await page.screenshot({ path: join(screens, 'real-main-downloading.png') });
    await row('big.bin').locator('.col-name').click();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await status('big.bin').getByText(/Stopped/).first().waitFor();
    await page.getByRole('button', { name: 'Resume', exact: true }).click();
    await status('big.bin').getByText('Complete').waitFor({ timeout: 60000 });
    assert.ok(readFileSync(join(downloads, 'big.bin')).equals(files['big.bin']));
  });

  await check('two more, added stopped; sorting and search', async () => {
    for (const name of ['second.bin', 'first.bin']) {
      const confirm = await confirmNewestOffer(address(name), { startNow: false });
      await page.keyboard.press('Control+n');
      await page.getByRole('dialog', { name: 'Add URL' }).waitFor();
      await page.keyboard.type(address(name));
      await page.keyboard.press('Enter');
      await confirm();
      await row(name).waitFor();
    }
    const names = () => page.$$eval('.dl-row', (rows) => rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((r) => r.querySelector('.col-name').textContent));
    assert.deepEqual(await names(), ['big.bin', 'second.bin', 'first.bin']);
    await page.getByRole('columnheader', { name: 'File Name' }).click();
    assert.deepEqual(await names(), ['big.bin', 'first.bin', 'second.bin']);
    await page.getByRole('columnheader', { name: 'File Name' }).click();
    assert.deepEqual(await names(), ['second.bin', 'first.bin', 'big.bin']);
    await page.keyboard.press('Control+f');
    await page.keyboard.type('FIRST');
    assert.deepEqual(await names(), ['first.bin']);
    await page.keyboard.press('Escape');
    assert.equal((await names()).length, 3);
  });

  await check('the Batch dialog previews the real expansion', async () => {
    await page.getByRole('button', { name: 'Tasks' }).click();
    await page.getByRole('menuitem', { name: 'Add batch download…' }).click();
    const dlg = page.getByRole('dialog', { name: 'Batch download' });
    await dlg.getByText('20 files').waitFor();
    await dlg.getByText('/photos/img_001.jpg').waitFor();
    await page.screenshot({ path: join(screens, 'real-batch.png') });
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  await check('a queue made in the Scheduler with one file at once runs its two downloads one after the other', async () => {
    await page.getByRole('button', { name: 'Scheduler' }).click();
    const dlg = page.getByRole('dialog', { name: 'Scheduler' });
    await dlg.getByRole('button', { name: 'New queue' }).click();
    await dlg.getByRole('option', { name: 'New queue' }).waitFor();
    await dlg.getByRole('textbox', { name: 'Name:' }).fill('Serial');
    await dlg.locator('.form-row', { hasText: 'Files at once:' }).locator('input').first().fill('1');
    await dlg.getByLabel('When done:').selectOption('exit');
    await dlg.getByRole('button', { name: 'Apply' }).click();
    await dlg.getByRole('option', { name: 'Serial' }).waitFor();
    await until('saved', async () => (await call('list_queues')).some((q) => q.name === 'Serial' && q.filesAtOnce === 1 && q.whenDone.action === 'exit'));
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });

    await row('first.bin').locator('.col-name').click();
    await row('second.bin').locator('.col-name').click({ modifiers: ['Control'] });
    await row('first.bin').locator('.col-name').click({ button: 'right' });
    await page.locator('.popup').getByRole('menuitem', { name: 'Add to Queue' }).hover();
    await page.locator('.popup').getByRole('menuitem', { name: 'Serial', exact: true }).click();
    const serial = (await call('list_queues')).find((q) => q.name === 'Serial');
    await until('both in the queue', async () => (await call('list_queues')).find((q) => q.id === serial.id).items.length === 2);

    await page.locator(`[data-node="queue:${serial.id}"]`).click({ button: 'right' });
    await page.locator('.popup').getByRole('menuitem', { name: 'Schedule & files…' }).click();
    const again = page.getByRole('dialog', { name: 'Scheduler' });
    await again.getByRole('button', { name: 'Start now' }).click();
    // Watch the two rows: never both moving at once, and both complete.
    let both = 0;
    let seenRunning = 0;
    await until(
      'both complete',
      async () => {
        const s = await Promise.all(['first.bin', 'second.bin'].map(async (n) => (await status(n).textContent()) ?? ''));
        const moving = s.filter((t) => !/Complete|Queued|Stopped/.test(t)).length;
        if (moving > 1) both++;
        if (moving === 1) seenRunning++;
        return s.every((t) => t.includes('Complete'));
      },
      90000,
    );
    assert.equal(both, 0, 'the queue ran its downloads one at a time');
    assert.ok(seenRunning > 0);
    assert.ok(readFileSync(join(downloads, 'first.bin')).equals(files['first.bin']));
    assert.ok(readFileSync(join(downloads, 'second.bin')).equals(files['second.bin']));
  });

  await check('the when-done countdown of that queue shows and Cancel keeps the program running', async () => {
    const countdown = page.getByRole('dialog', { name: 'Downloads finished' });
    await countdown.getByText(/Jorv will quit in \d+ seconds?\./).waitFor({ timeout: 15000 });
    await countdown.getByText('“Serial” has finished.').waitFor();
    await page.screenshot({ path: join(screens, 'real-countdown.png') });
    await countdown.getByRole('button', { name: 'Cancel' }).click();
    await countdown.waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(jorvExit, null);
    assert.equal((await call('list_downloads')).length, 3);
    await page.keyboard.press('Escape');
  });

  await check('a download chosen with the keys is deleted with its file', async () => {
    await page.locator('.dl-list').focus();
    await page.keyboard.press('Home');
    const first = await page.$eval('.dl-row.selected .col-name', (el) => el.textContent);
    await page.keyboard.press('Shift+Delete');
    const dlg = page.getByRole('dialog', { name: 'Delete downloads' });
    await dlg.waitFor();
    assert.equal(await dlg.getByLabel('Also delete the files from disk').isChecked(), true);
    await page.keyboard.press('Enter');
    await row(first).waitFor({ state: 'detached' });
    await until('the file removed', () => !existsSync(join(downloads, first)));
    await page.getByText('2 in list').waitFor();
    await page.screenshot({ path: join(screens, 'real-main-after-delete.png') });
  });
} finally {
  await browser.close();
  controlReq.destroy();
  jorv.kill('SIGTERM');
  nginx.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 300));
  rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);

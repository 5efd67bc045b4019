// The real program behind its HTTP test bridge: `jorv --headless --http-bridge 127.0.0.1:0` on a
// temporary home, serving the test page, driven by Debian's chromium; a real download from nginx.
// Usage: node bridge.e2e.mjs --jorv PATH --pages DIR --dist DIR --out DIR
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { request, get } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, tempHome, until } from './support.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || !process.argv[i + 1]) throw new Error(`--${name} is required`);
  return process.argv[i + 1];
};
const jorvPath = resolve(arg('jorv'));
const pagesDir = resolve(arg('pages'));
const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
mkdirSync(out, { recursive: true });

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
  }
}



// ---- a temporary home, nginx with one file, a download seeded into the store -------------------
const { tmp, home, env, dataDir } = tempHome('jorv-bridge-', { JORV_LOG: 'debug' });
const downloadsDir = join(home, 'Downloads');
mkdirSync(dataDir, { recursive: true });
mkdirSync(downloadsDir, { recursive: true });

const site = join(tmp, 'site');
const web = join(tmp, 'nginx');
mkdirSync(site);
mkdirSync(web);
const body = randomBytes(3 << 20);
writeFileSync(join(site, 'file.bin'), body);
const webPort = await freePort();
writeFileSync(join(web, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
pid ${web}/nginx.pid;
error_log ${web}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${web}/body; proxy_temp_path ${web}/proxy; fastcgi_temp_path ${web}/fastcgi;
  uwsgi_temp_path ${web}/uwsgi; scgi_temp_path ${web}/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:${webPort}; root ${site}; limit_rate 1m; }
}
`);
const nginx = spawn('nginx', ['-p', `${web}/`, '-c', join(web, 'nginx.conf'), '-e', join(web, 'error.log')], { stdio: 'ignore' });

// The store as the engine keeps it: one stopped download of the nginx file.
const schema = `CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);`;
const record = JSON.stringify({ id: 1, url: `http://127.0.0.1:${webPort}/file.bin`, fileName: 'file.bin', saveDir: downloadsDir, status: 'stopped' });
execFileSync('sqlite3', [join(dataDir, 'jorv.db'), `${schema}\nINSERT INTO downloads VALUES (1, '${record.replace(/'/g, "''")}');`]);

// ---- the program -------------------------------------------------------------------------------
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
const origin = `http://127.0.0.1:${port}`;

// The control stream, as a harness follows it.
const control = [];
const controlReq = get({ host: '127.0.0.1', port, path: '/control', headers: { 'X-Jorv-Token': token } }, (res) => {
  res.setEncoding('utf8');
  let buf = '';
  res.on('data', (chunk) => {
    buf += chunk;
    for (let i; (i = buf.indexOf('\n\n')) >= 0; ) {
      const msg = buf.slice(0, i);
      buf = buf.slice(i + 2);
      const data = msg.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
      if (data) control.push(JSON.parse(data));
    }
  });
});
controlReq.on('error', () => {});

function raw(method, path, headers = {}, payload) {
  return new Promise((res, rej) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers }, (r) => {
      let text = '';
      r.setEncoding('utf8');
      r.on('data', (c) => (text += c));
      r.on('end', () => res({ status: r.statusCode, text }));
    });
    req.on('error', rej);
    if (payload !== undefined) req.setHeader('Content-Length', Buffer.byteLength(payload));
    req.end(payload);
  });
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});

try {
  await check('bridge.json is private and names the listening port', async () => {
    assert.equal(statSync(bridgeFile).mode & 0o777, 0o600);
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    assert.equal(typeof token, 'string');
    assert.ok(token.length >= 32);
  });

  let page;
  await check('the main window opens on /control and its page loads from the bridge', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    assert.equal(open.page, 'index.html#/');
    assert.ok(open.url.startsWith(`${origin}/?label=main&token=`));
    page = await (await browser.newContext()).newPage();
    const csp = [];
    page.on('console', (m) => m.type() === 'error' && csp.push(m.text()));
    await page.goto(open.url);
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    assert.deepEqual(await page.evaluate(() => window.__JORV__), { label: 'main', platform: 'linux', transport: 'http', token });
    await until('main shown on ready', () => control.find((c) => c.type === 'show' && c.label === 'main'), 2500);
    assert.deepEqual(csp, []);
  });

  await check('list_downloads answers the stored download; errors come back as 400 texts', async () => {
    const list = await page.evaluate(() => window.jorvTest.call('list_downloads'));
    assert.equal(list.length, 1);
    assert.equal(list[0].fileName, 'file.bin');
    assert.equal(list[0].status, 'stopped');
    const err = await page.evaluate(() => window.jorvTest.call('get_download', { id: 99 }).catch((e) => `rejected: ${e}`));
    assert.equal(err, 'rejected: no such download');
    const missing = await page.evaluate(() => window.jorvTest.call('get_download', {}).catch((e) => `rejected: ${e}`));
    assert.equal(missing, 'rejected: invalid args `id` for command `get_download`: command get_download missing required key id');
  });

  await check('a real download from nginx reaches the page as downloads-changed', async () => {
    await page.evaluate(() => window.jorvTest.call('start_downloads', { ids: [1] }));
    const done = await until('completed in the page', () =>
      page.evaluate(() => window.jorvTest.events.some((e) => e.name === 'downloads-changed' && e.payload.items.some((d) => d.id === 1 && d.status === 'completed'))),
      30000);
    assert.ok(done);
    const running = await page.evaluate(() => window.jorvTest.events.some((e) => e.name === 'downloads-changed' && e.payload.items.some((d) => d.status === 'downloading')));
    assert.ok(running);
    assert.ok(readFileSync(join(downloadsDir, 'file.bin')).equals(body));
    // What the desktop would sound and show for it.
    await until('completion sound', () => control.find((c) => c.type === 'sound' && c.kind === 'complete'));
    await page.screenshot({ path: join(out, 'bridge-main.png') });
  });

  await check('open_window is reported on /control; a second open gives no second window', async () => {
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'progress', id: 1 }));
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'progress', id: 1 }));
    const opened = await until('open progress-1', () => control.find((c) => c.type === 'open' && c.label === 'progress-1'));
    assert.equal(opened.page, 'index.html#/progress/1');
    await until('focus', () => control.find((c) => c.type === 'focus' && c.label === 'progress-1'));
    assert.equal(control.filter((c) => c.type === 'open' && c.label === 'progress-1').length, 1);
    const err = await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'settings', id: 1 }).catch((e) => `rejected: ${e}`));
    assert.equal(err, 'rejected: unknown window kind settings');
    // Not ready within 3 s: shown anyway.
    await until('progress-1 shown by the fallback', () => control.find((c) => c.type === 'show' && c.label === 'progress-1'), 5000);
    await page.evaluate(() => window.jorvTest.call('close_window', { label: 'progress-1' }));
    await until('hidden', () => control.find((c) => c.type === 'hide' && c.label === 'progress-1'));
    await until('destroyed after 1.5 s', () => control.find((c) => c.type === 'close' && c.label === 'progress-1'), 4000);
  });

  await check('page operations: title, dialogs seeded by the harness, clipboard, opener', async () => {
    await page.evaluate(() => window.jorvTest.platform('set_title', { title: 'Jorv — test' }));
    await until('title', () => control.find((c) => c.type === 'title' && c.title === 'Jorv — test'));
    const seed = await raw('POST', '/control/dialog', { 'X-Jorv-Token': token, 'Content-Type': 'application/json' }, JSON.stringify('/tmp/chosen folder'));
    assert.equal(seed.status, 200);
    assert.equal(await page.evaluate(() => window.jorvTest.platform('dialog_folder', { title: 'Choose' })), '/tmp/chosen folder');
    assert.equal(await page.evaluate(() => window.jorvTest.platform('dialog_file', { title: 'Choose' })), null);
    await raw('POST', '/control/clipboard', { 'X-Jorv-Token': token }, JSON.stringify('https://example.test/a.zip'));
    assert.equal(await page.evaluate(() => window.jorvTest.call('read_clipboard_text')), 'https://example.test/a.zip');
    await page.evaluate(() => window.jorvTest.platform('open_url', { url: 'https://example.test/help' }));
    await until('opener', () => control.find((c) => c.type === 'open_url' && c.url === 'https://example.test/help'));
    const refused = await page.evaluate(() => window.jorvTest.platform('open_url', { url: 'file:///etc/passwd' }).catch((e) => `rejected: ${e}`));
    assert.equal(refused, 'rejected: only http and https addresses are opened');
  });

  await check('without the token, with a foreign Origin or Host: 403; the pages stay public', async () => {
    const h = { 'Content-Type': 'application/json', 'X-Jorv-Label': 'main' };
    const cases = [
      ['POST', '/ipc/list_downloads', h],
      ['POST', '/ipc/list_downloads', { ...h, 'X-Jorv-Token': 'x'.repeat(token.length) }],
      ['POST', '/ipc/list_downloads', { ...h, 'X-Jorv-Token': token, Origin: 'http://evil.test' }],
      ['POST', '/ipc/list_downloads', { ...h, 'X-Jorv-Token': token, Host: `evil.test:${port}` }],
      ['POST', '/ipc/list_downloads', { ...h, 'X-Jorv-Token': token, 'X-Jorv-Label': 'progress-404' }],
      ['POST', '/event/jorv-ready', h],
      ['GET', '/events?label=main', {}],
      ['GET', '/events?label=main&token=wrong', {}],
      ['GET', '/control', {}],
      ['POST', '/control/clipboard', {}],
      ['POST', '/platform/set_title', h],
    ];
    for (const [method, path, headers] of cases) {
      const r = await raw(method, path, headers, method === 'POST' ? '{}' : undefined);
      assert.equal(r.status, 403, `${method} ${path} ${JSON.stringify(headers)}`);
    }
    const ok = await raw('POST', '/ipc/list_downloads', { ...h, 'X-Jorv-Token': token, Origin: origin }, '{}');
    assert.equal(ok.status, 200);
    const index = await raw('GET', '/', {});
    assert.equal(index.status, 200);
    assert.match(index.text, /Jorv test page/);
  });

  await check('the label of a page event is the sender\'s, never the payload\'s', async () => {
    // A ready that names another window reveals nothing of it (its own fallback comes after 3 s).
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'playready', id: 5 }));
    await until('open playready-5', () => control.find((c) => c.type === 'open' && c.label === 'playready-5'));
    await page.evaluate(() => window.jorvTest.emit('jorv-ready', { label: 'playready-5', ms: 1 }));
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(control.some((c) => c.type === 'show' && c.label === 'playready-5'), false);
  });

  await check('closing a visible File Info window drops its offer', async () => {
    const id = await page.evaluate((u) => window.jorvTest.call('new_pending_from_url', { url: u }), `http://127.0.0.1:${webPort}/file.bin`);
    const label = `fileinfo-${id}`;
    const open = await until(label, () => control.find((c) => c.type === 'open' && c.label === label));
    const info = await (await browser.newContext()).newPage();
    await info.goto(open.url);
    await info.waitForFunction(() => document.body.dataset.ready === '1');
    await until('shown on ready', () => control.find((c) => c.type === 'show' && c.label === label), 2500);
    assert.equal((await page.evaluate((i) => window.jorvTest.call('get_pending', { id: i }), id)).url, `http://127.0.0.1:${webPort}/file.bin`);
    await info.evaluate(() => window.jorvTest.platform('close'));
    await until('hidden', () => control.find((c) => c.type === 'hide' && c.label === label));
    const gone = await page.evaluate((i) => window.jorvTest.call('get_pending', { id: i }).catch((e) => `rejected: ${e}`), id);
    assert.equal(gone, 'rejected: this download offer has expired');
    await info.context().close();
  });

  await check('SIGTERM goes through the quit: the program ends with status 0 and the frame is saved', async () => {
    jorv.kill('SIGTERM');
    await until('exit', () => jorvExit, 12000);
    assert.deepEqual(jorvExit, { code: 0, signal: null });
    const frame = execFileSync('sqlite3', [join(dataDir, 'jorv.db'), "SELECT value FROM kv WHERE key = 'main_window_frame'"]).toString().trim();
    assert.deepEqual(Object.keys(JSON.parse(frame)), ['x', 'y', 'width', 'height', 'maximized']);
    assert.equal(existsSync(bridgeFile), false);
  });
} finally {
  controlReq.destroy();
  await browser.close();
  if (!jorvExit) jorv.kill('SIGKILL');
  nginx.kill('SIGTERM');
  if (failures === 0) rmSync(tmp, { recursive: true, force: true });
}

// The pages built into the program (the front end's build) without --pages.
await check('without --pages the program serves the front end built into it', async () => {
  const other = mkdtempSync(join(tmpdir(), 'jorv-bridge-'));
  const otherEnv = { ...env, HOME: other, XDG_DATA_HOME: join(other, 'data'), XDG_RUNTIME_DIR: join(other, 'run') };
  mkdirSync(otherEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
  const p = spawn(jorvPath, ['--headless', '--http-bridge', '127.0.0.1:0'], { env: otherEnv, stdio: 'ignore' });
  try {
    const file = join(otherEnv.XDG_DATA_HOME, 'com.jorv.app', 'bridge.json');
    const b = await until('bridge.json', () => existsSync(file) && JSON.parse(readFileSync(file, 'utf8')));
    const res = await fetch(`http://127.0.0.1:${b.port}/`);
    const html = await res.text();
    const built = readFileSync(join(dist, 'index.html'), 'utf8');
    const asset = /src="\.?\/?(assets\/[^"]+\.js)"/.exec(built)[1];
    assert.ok(html.includes(asset), 'the index names the built bundle');
    const served = Buffer.from(await (await fetch(`http://127.0.0.1:${b.port}/${asset}`)).arrayBuffer());
    assert.ok(served.equals(readFileSync(join(dist, asset))));
  } finally {
    p.kill('SIGTERM');
    await new Promise((r) => p.on('exit', r));
    rmSync(other, { recursive: true, force: true });
  }
});

console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);

// The real program behind its HTTP test bridge: `jorv --headless --http-bridge 127.0.0.1:0` on a
// temporary home, serving the test page, driven by Debian's chromium; a real download from nginx.
// Usage: node bridge.e2e.mjs --jorv PATH --pages DIR --dist DIR --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { arg, launchChromium, startJorv, startNginx, tempHome, until } from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const pagesDir = resolve(arg('pages'));
const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
mkdirSync(out, { recursive: true });

// ---- a temporary home, nginx with one file, a download seeded into the store -------------------
const { tmp, home, env, dataDir } = tempHome('jorv-bridge-', { JORV_LOG: 'debug' });
const downloadsDir = join(home, 'Downloads');
mkdirSync(dataDir, { recursive: true });
mkdirSync(downloadsDir, { recursive: true });

const body = randomBytes(3 << 20);
const web = await startNginx(tmp, { files: { 'file.bin': body }, rate: '1m' });

// The store as the engine keeps it: one stopped download of the nginx file.
const schema = `CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);`;
const record = JSON.stringify({
  id: 1,
  url: web.url('file.bin'),
  fileName: 'file.bin',
  saveDir: downloadsDir,
  status: 'stopped',
});
execFileSync('sqlite3', [
  join(dataDir, 'jorv.db'),
  `${schema}\nINSERT INTO downloads VALUES (1, '${record.replace(/'/g, "''")}');`,
]);

// ---- the program, its control stream followed as a harness does -----------------------------------
const jorv = await startJorv(jorvPath, { env, dataDir, args: ['--pages', pagesDir] });
const { port, token, origin, control, bridgeFile } = jorv;
const raw = jorv.request;

const browser = await launchChromium();

try {
  await test('bridge.json is private and names the listening port', async () => {
    assert.equal(statSync(bridgeFile).mode & 0o777, 0o600);
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    assert.equal(typeof token, 'string');
    assert.ok(token.length >= 32);
  });

  let page;
  await test('the main window opens on /control and its page loads from the bridge', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    assert.equal(open.page, 'index.html#/');
    assert.ok(open.url.startsWith(`${origin}/?label=main&token=`));
    page = await (await browser.newContext()).newPage();
    const csp = [];
    page.on('console', (m) => m.type() === 'error' && csp.push(m.text()));
    await page.goto(open.url);
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    assert.deepEqual(await page.evaluate(() => window.__JORV__), {
      label: 'main',
      platform: 'linux',
      transport: 'http',
      token,
    });
    await until('main shown on ready', () => control.find((c) => c.type === 'show' && c.label === 'main'), 2500);
    assert.deepEqual(csp, []);
  });

  await test('list_downloads answers the stored download; errors come back as 400 texts', async () => {
    const list = await page.evaluate(() => window.jorvTest.call('list_downloads'));
    assert.equal(list.length, 1);
    assert.equal(list[0].fileName, 'file.bin');
    assert.equal(list[0].status, 'stopped');
    const err = await page.evaluate(() =>
      window.jorvTest.call('get_download', { id: 99 }).catch((e) => `rejected: ${e}`),
    );
    assert.equal(err, 'rejected: no such download');
    const missing = await page.evaluate(() => window.jorvTest.call('get_download', {}).catch((e) => `rejected: ${e}`));
    assert.equal(
      missing,
      'rejected: invalid args `id` for command `get_download`: command get_download missing required key id',
    );
  });

  await test('a real download from nginx reaches the page as downloads-changed', async () => {
    await page.evaluate(() => window.jorvTest.call('start_downloads', { ids: [1] }));
    const done = await until(
      'completed in the page',
      () =>
        page.evaluate(() =>
          window.jorvTest.events.some(
            (e) =>
              e.name === 'downloads-changed' && e.payload.items.some((d) => d.id === 1 && d.status === 'completed'),
          ),
        ),
      30000,
    );
    assert.ok(done);
    const running = await page.evaluate(() =>
      window.jorvTest.events.some(
        (e) => e.name === 'downloads-changed' && e.payload.items.some((d) => d.status === 'downloading'),
      ),
    );
    assert.ok(running);
    assert.ok(readFileSync(join(downloadsDir, 'file.bin')).equals(body));
    // What the desktop would sound and show for it.
    await until('completion sound', () => control.find((c) => c.type === 'sound' && c.kind === 'complete'));
    await page.screenshot({ path: join(out, 'bridge-main.png') });
  });

  await test('open_window is reported on /control; a second open gives no second window', async () => {
    // The download's own progress window may still be open or may have closed by now: either way the two
    // calls below make at most one window, and the second one focuses it.
    const from = control.length;
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'progress', id: 1 }));
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'progress', id: 1 }));
    const opened = await until('open progress-1', () =>
      control.find((c) => c.type === 'open' && c.label === 'progress-1'),
    );
    assert.equal(opened.page, 'index.html#/progress/1');
    await until('focus', () => control.slice(from).find((c) => c.type === 'focus' && c.label === 'progress-1'));
    assert.ok(control.slice(from).filter((c) => c.type === 'open' && c.label === 'progress-1').length <= 1);
    const err = await page.evaluate(() =>
      window.jorvTest.call('open_window', { kind: 'settings', id: 1 }).catch((e) => `rejected: ${e}`),
    );
    assert.equal(err, 'rejected: unknown window kind settings');
    // Not ready within 3 s: shown anyway.
    await until(
      'progress-1 shown by the fallback',
      () => control.find((c) => c.type === 'show' && c.label === 'progress-1'),
      5000,
    );
    await page.evaluate(() => window.jorvTest.call('close_window', { label: 'progress-1' }));
    await until('hidden', () => control.find((c) => c.type === 'hide' && c.label === 'progress-1'));
    await until(
      'destroyed after 1.5 s',
      () => control.find((c) => c.type === 'close' && c.label === 'progress-1'),
      4000,
    );
  });

  await test('page operations: title, dialogs seeded by the harness, clipboard, opener', async () => {
    await page.evaluate(() => window.jorvTest.platform('set_title', { title: 'Jorv — test' }));
    await until('title', () => control.find((c) => c.type === 'title' && c.title === 'Jorv — test'));
    const seed = await raw(
      'POST',
      '/control/dialog',
      { 'X-Jorv-Token': token, 'Content-Type': 'application/json' },
      JSON.stringify('/tmp/chosen folder'),
    );
    assert.equal(seed.status, 200);
    assert.equal(
      await page.evaluate(() => window.jorvTest.platform('dialog_folder', { title: 'Choose' })),
      '/tmp/chosen folder',
    );
    assert.equal(await page.evaluate(() => window.jorvTest.platform('dialog_file', { title: 'Choose' })), null);
    await raw('POST', '/control/clipboard', { 'X-Jorv-Token': token }, JSON.stringify('https://example.test/a.zip'));
    assert.equal(await page.evaluate(() => window.jorvTest.call('read_clipboard_text')), 'https://example.test/a.zip');
    await page.evaluate(() => window.jorvTest.platform('open_url', { url: 'https://example.test/help' }));
    await until('opener', () => control.find((c) => c.type === 'open_url' && c.url === 'https://example.test/help'));
    const refused = await page.evaluate(() =>
      window.jorvTest.platform('open_url', { url: 'file:///etc/passwd' }).catch((e) => `rejected: ${e}`),
    );
    assert.equal(refused, 'rejected: only http and https addresses are opened');
  });

  await test('without the token, with a foreign Origin or Host: 403; the pages stay public', async () => {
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

  await test("the label of a page event is the sender's, never the payload's", async () => {
    // A ready that names another window reveals nothing of it (its own fallback comes after 3 s).
    await page.evaluate(() => window.jorvTest.call('open_window', { kind: 'playready', id: 5 }));
    await until('open playready-5', () => control.find((c) => c.type === 'open' && c.label === 'playready-5'));
    await page.evaluate(() => window.jorvTest.emit('jorv-ready', { label: 'playready-5', ms: 1 }));
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(
      control.some((c) => c.type === 'show' && c.label === 'playready-5'),
      false,
    );
  });

  await test('closing a visible File Info window drops its offer', async () => {
    const id = await page.evaluate(
      (u) => window.jorvTest.call('new_pending_from_url', { url: u }),
      web.url('file.bin'),
    );
    const label = `fileinfo-${id}`;
    const open = await until(label, () => control.find((c) => c.type === 'open' && c.label === label));
    const info = await (await browser.newContext()).newPage();
    await info.goto(open.url);
    await info.waitForFunction(() => document.body.dataset.ready === '1');
    await until('shown on ready', () => control.find((c) => c.type === 'show' && c.label === label), 2500);
    assert.equal(
      (await page.evaluate((i) => window.jorvTest.call('get_pending', { id: i }), id)).url,
      web.url('file.bin'),
    );
    await info.evaluate(() => window.jorvTest.platform('close'));
    await until('hidden', () => control.find((c) => c.type === 'hide' && c.label === label));
    const gone = await page.evaluate(
      (i) => window.jorvTest.call('get_pending', { id: i }).catch((e) => `rejected: ${e}`),
      id,
    );
    assert.equal(gone, 'rejected: this download offer has expired');
    await info.context().close();
  });

  await test('SIGTERM goes through the quit: the program ends with status 0 and the frame is saved', async () => {
    jorv.proc.kill('SIGTERM');
    await until('exit', () => jorv.exit, 12000);
    assert.deepEqual(jorv.exit, { code: 0, signal: null });
    const frame = execFileSync('sqlite3', [
      join(dataDir, 'jorv.db'),
      "SELECT value FROM kv WHERE key = 'main_window_frame'",
    ])
      .toString()
      .trim();
    assert.deepEqual(Object.keys(JSON.parse(frame)), ['x', 'y', 'width', 'height', 'maximized']);
    assert.equal(existsSync(bridgeFile), false);
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

// The pages built into the program (the front end's build) without --pages.
await test('without --pages the program serves the front end built into it', async () => {
  const other = tempHome('jorv-bridge-');
  const p = await startJorv(jorvPath, { env: other.env, dataDir: other.dataDir, stdio: 'ignore' });
  try {
    const html = await (await fetch(`${p.origin}/`)).text();
    const built = readFileSync(join(dist, 'index.html'), 'utf8');
    const asset = /src="\.?\/?(assets\/[^"]+\.js)"/.exec(built)[1];
    assert.ok(html.includes(asset), 'the index names the built bundle');
    const served = Buffer.from(await (await fetch(`${p.origin}/${asset}`)).arrayBuffer());
    assert.ok(served.equals(readFileSync(join(dist, asset))));
  } finally {
    await p.stop();
    rmSync(other.tmp, { recursive: true, force: true });
  }
});

// The bridge door, as a window calls it: a finished file is not put over the user's own file unless the
// caller says to replace it.
await test("a finished download is not moved or renamed over the user's file unasked", async () => {
  const other = tempHome('jorv-bridge-');
  const folder = join(other.home, 'Downloads');
  mkdirSync(other.dataDir, { recursive: true });
  mkdirSync(folder, { recursive: true });
  const done = randomBytes(70000);
  writeFileSync(join(folder, 'done.bin'), done);
  writeFileSync(join(folder, 'mine.txt'), "the user's own");
  const rec = JSON.stringify({
    id: 1,
    url: 'http://127.0.0.1:9/done.bin',
    fileName: 'done.bin',
    saveDir: folder,
    status: 'completed',
  });
  execFileSync('sqlite3', [
    join(other.dataDir, 'jorv.db'),
    `${schema}\nINSERT INTO downloads VALUES (1, '${rec.replace(/'/g, "''")}');`,
  ]);
  const p = await startJorv(jorvPath, { env: other.env, dataDir: other.dataDir, stdio: 'ignore' });
  try {
    const taken = `${join(folder, 'mine.txt')} is already used by another file or download`;
    await assert.rejects(p.call('update_download', { id: 1, patch: { fileName: 'mine.txt' } }), { message: taken });
    await assert.rejects(p.call('move_download', { id: 1, newPath: join(folder, 'mine.txt') }), { message: taken });
    assert.equal(readFileSync(join(folder, 'mine.txt'), 'utf8'), "the user's own");
    assert.ok(readFileSync(join(folder, 'done.bin')).equals(done));
    const moved = await p.call('move_download', { id: 1, newPath: join(folder, 'mine.txt'), replace: true });
    assert.equal(moved.savePath, join(folder, 'mine.txt'));
    assert.ok(readFileSync(join(folder, 'mine.txt')).equals(done));
    assert.equal(existsSync(join(folder, 'done.bin')), false);
  } finally {
    await p.stop();
    rmSync(other.tmp, { recursive: true, force: true });
  }
});

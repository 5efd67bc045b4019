// The File Info, Links and Options windows against the real program: `jorv --headless --http-bridge` on a
// temporary home with its built-in pages, offers and link lists made through the bridge, files downloaded
// from nginx on 127.0.0.1, driven by Debian's chromium with the keyboard where a user would.
// Usage: node windows-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import {
  answeredWith,
  arg,
  launchChromium,
  settled,
  startJorv,
  startNginx,
  startTinyproxy,
  tempHome,
  until,
} from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

// ---- a temporary home and nginx with a few files ---------------------------------------------------
const { tmp, home, env, dataDir } = tempHome('jorv-windows-');
const downloadsDir = join(home, 'Downloads');
mkdirSync(downloadsDir, { recursive: true });

const bodies = {};
for (const [name, size] of [
  ['file.bin', 3 << 20],
  ['files/a.zip', 200000],
  ['files/b.zip', 300000],
  ['files/c.pdf', 100000],
  ['files/later.bin', 150000],
  ['files/cancel.bin', 1000],
  ['files/opts.bin', 2 << 20],
  ['files/proxied.bin', 120000],
  ['files/folders-off.zip', 120000],
]) {
  bodies[name] = randomBytes(size);
}
const web = await startNginx(tmp, {
  files: { ...bodies, 'page.html': '<!doctype html><title>A page</title><p>Not a file.</p>' },
  rate: '2m',
});
const { base } = web;

// A server of our own whose answers come late, so that an older probe can answer after a newer one.
const slowBody = randomBytes(5000);
const slow = createHttpServer((req, res) => {
  setTimeout(() => {
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': slowBody.length,
      'Accept-Ranges': 'bytes',
    });
    res.end(req.method === 'HEAD' ? undefined : slowBody);
  }, 2500);
});
await new Promise((r) => slow.listen(0, '127.0.0.1', r));
const slowBase = `http://127.0.0.1:${slow.address().port}`;

// ---- the program -------------------------------------------------------------------------------------
const jorv = await startJorv(jorvPath, { env, dataDir });
const { control, call } = jorv;
// Start-up registers the host for Chrome, which makes Chrome count as installed: the extension prompt (and a
// fresh profile's feedback prompt) would open over the main window whenever no dialog is open, and swallow the
// Options shortcut pressed right after one closed.
await call('patch_settings', {
  patch: { ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' } },
});

const browser = await launchChromium();

/** Waits for the program to open the window and loads its page as the window host would. */
async function openedWindow(label, viewport) {
  const open = await until(`open ${label}`, () => control.find((c) => c.type === 'open' && c.label === label));
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => m.type() === 'error' && messages.push(m.text()));
  await page.goto(open.url);
  return { page, context, messages };
}
const closed = (label) =>
  until(`${label} to close`, () => control.find((c) => (c.type === 'hide' || c.type === 'close') && c.label === label));
const byName = async (name) => (await call('list_downloads')).find((d) => d.fileName === name);
const completed = (name) =>
  until(`${name} to complete`, async () => (await byName(name))?.status === 'completed', 30000);

try {
  await test('an offer opens File Info with the probed name, size and "Resumable"; Download completes the file', async () => {
    const id = await call('new_pending_from_url', { url: `${base}/file.bin` });
    const w = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
    const { page } = w;
    await until('the probed name', async () => (await page.getByLabel('File name').inputValue()) === 'file.bin');
    await page.getByText('3.00 MB').waitFor();
    await page.getByText('Resumable').waitFor();
    const folder = await page.getByLabel('Save to').inputValue();
    assert.ok(folder.startsWith(downloadsDir), folder);
    await settled(page);
    await page.screenshot({ path: join(screens, 'real-fileinfo.png') });
    const download = page.getByRole('button', { name: 'Download', exact: true });
    await until('Download to take the focus', () => download.evaluate((el) => el === document.activeElement));
    await page.keyboard.press('Enter');
    await closed(`fileinfo-${id}`);
    await completed('file.bin');
    const d = await byName('file.bin');
    assert.equal(d.saveDir, folder);
    assert.ok(readFileSync(d.savePath).equals(bodies['file.bin']));
    assert.deepEqual(w.messages, []);
    await w.context.close();
  });

  await test('with category folders off File Info offers the download folder and the archive lands there', async () => {
    const before = await call('get_settings');
    const archives = before.categories.find((c) => c.id === 'compressed').saveDir;
    assert.notEqual(archives, before.defaultSaveDir);
    await call('patch_settings', { patch: { useCategoryFolders: false } });
    try {
      const id = await call('new_pending_from_url', { url: `${base}/files/folders-off.zip` });
      const w = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
      const { page } = w;
      await page.getByText('Resumable').waitFor();
      assert.equal(await page.getByLabel('File name').inputValue(), 'folders-off.zip');
      assert.equal(await page.getByLabel('Save to').inputValue(), before.defaultSaveDir);
      await page.getByRole('button', { name: 'Download', exact: true }).click();
      await closed(`fileinfo-${id}`);
      await completed('folders-off.zip');
      const d = await byName('folders-off.zip');
      assert.equal(d.saveDir, before.defaultSaveDir);
      assert.equal(d.category, 'compressed');
      assert.ok(readFileSync(join(before.defaultSaveDir, 'folders-off.zip')).equals(bodies['files/folders-off.zip']));
      // The archive category keeps its own folder for when the switch comes back on.
      assert.equal((await call('get_settings')).categories.find((c) => c.id === 'compressed').saveDir, archives);
      assert.deepEqual(w.messages, []);
      await w.context.close();
    } finally {
      await call('patch_settings', { patch: { useCategoryFolders: true } });
    }
  });

  await test('Later puts the offer into the queue chosen from its menu', async () => {
    const id = await call('new_pending_from_url', { url: `${base}/files/later.bin` });
    const w = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
    const { page } = w;
    await page.getByText('Resumable').waitFor();
    await page.getByRole('button', { name: 'Later' }).click();
    await page.getByRole('menuitem', { name: 'Add to “Main download queue”' }).click();
    await closed(`fileinfo-${id}`);
    const d = await until('the added download', () => byName('later.bin'));
    assert.equal(d.queueId, 'main');
    assert.notEqual(d.status, 'completed');
    await w.context.close();
  });

  await test('Cancel closes File Info and the offer is gone; a web page shows the warning', async () => {
    const id = await call('new_pending_from_url', { url: `${base}/files/cancel.bin` });
    const w = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
    await w.page.getByText('Resumable').waitFor();
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await closed(`fileinfo-${id}`);
    await assert.rejects(call('get_pending', { id }), (e) => e.message === 'this download offer has expired');
    await w.context.close();

    const pageId = await call('new_pending_from_url', { url: `${base}/page.html` });
    const p = await openedWindow(`fileinfo-${pageId}`, { width: 560, height: 300 });
    await p.page.locator('.banner-warn, .banner-error').first().waitFor();
    await settled(p.page);
    await p.page.screenshot({ path: join(screens, 'real-fileinfo-page.png') });
    await p.page.keyboard.press('Escape');
    await closed(`fileinfo-${pageId}`);
    await p.context.close();
  });

  await test('an edited address is probed again; the older, slower answer is ignored', async () => {
    const id = await call('new_pending_from_url', { url: `${slowBase}/slow/first.bin` });
    const w = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
    const { page } = w;
    const older = page.waitForResponse((r) => r.url().includes('/ipc/probe_pending'), { timeout: 30000 });
    await page.getByText('Checking address…').waitFor();
    await until(
      'the offer to load',
      async () => (await page.getByLabel('Address').inputValue()) === `${slowBase}/slow/first.bin`,
    );
    await page.getByLabel('Address').fill(`${base}/files/a.zip`);
    await until('the new name', async () => (await page.getByLabel('File name').inputValue()) === 'a.zip', 15000);
    await answeredWith(page, older);
    assert.equal(await page.getByLabel('File name').inputValue(), 'a.zip');
    await page.getByText('195.31 KB').waitFor();
    await page.keyboard.press('Escape');
    await closed(`fileinfo-${id}`);
    await w.context.close();
  });

  await test('a link list opens Links; a filter then Download adds only the visible ticked links, which complete', async () => {
    const urls = [`${base}/files/a.zip`, `${base}/files/b.zip`, `${base}/files/c.pdf`, `${base}/page.html`];
    const id = await call('new_pending_links', { urls, source: 'browser' });
    const w = await openedWindow(`links-${id}`, { width: 700, height: 480 });
    const { page } = w;
    await page.getByText('4 links from the web page').waitFor();
    await page.getByText('3 of 4 selected').waitFor();
    await page.getByRole('button', { name: /^zip/ }).click();
    await page.getByLabel('Filter').fill('b.zip');
    await page.getByText('1 of 1 selected').waitFor();
    await page.screenshot({ path: join(screens, 'real-links.png') });
    await page.getByRole('button', { name: 'Download 1 file' }).click();
    await closed(`links-${id}`);
    await completed('b.zip');
    assert.ok(readFileSync((await byName('b.zip')).savePath).equals(bodies['files/b.zip']));
    const names = (await call('list_downloads')).map((d) => d.fileName);
    assert.ok(!names.includes('a.zip') && !names.includes('c.pdf'), names.join(', '));
    await w.context.close();
  });

  await test('Options: the folder, the connection count and the speed limit are saved and used by the next download', async () => {
    const w = await openedWindow('main', { width: 1000, height: 720 });
    const { page } = w;
    await page.getByRole('button', { name: 'Options', exact: true }).first().waitFor({ timeout: 15000 });
    await page.keyboard.press('Control+Comma');
    const dlg = page.getByRole('dialog', { name: 'Options' });
    await dlg.waitFor();
    const nav = dlg.getByRole('navigation', { name: 'Options' });
    const target = join(home, 'Elsewhere');
    mkdirSync(target);
    await nav.getByRole('button', { name: 'Save To', exact: true }).click();
    await dlg.getByRole('switch', { name: 'Save each category to its own folder' }).click();
    await dlg.getByRole('textbox', { name: 'Folder', exact: true }).fill(target);
    await nav.getByRole('button', { name: 'Downloads', exact: true }).click();
    await dlg.getByRole('combobox', { name: 'Connections per file', exact: true }).selectOption('3');
    await nav.getByRole('button', { name: 'Speed', exact: true }).click();
    await dlg.getByRole('switch', { name: 'Limit the total download speed' }).click();
    const limit = dlg.locator('.prefs-row', { hasText: 'Speed limit' }).locator('input');
    await limit.fill('512');
    await dlg.getByRole('button', { name: 'OK' }).click();
    await until('the dialog to close', async () => (await dlg.count()) === 0);
    const s = await call('get_settings');
    assert.equal(s.defaultSaveDir, target);
    assert.equal(s.maxConnections, 3);
    assert.equal(s.speedLimitEnabled, true);
    assert.equal(s.speedLimit, 512);
    assert.equal(s.useCategoryFolders, false);
    // nginx sends 2 MB/s on each of the 3 connections; the limit is to hold the transfer near 512 KB/s. Timed
    // from the first progress seen, so only the limiter's allowance of a quarter second's bytes comes free.
    await call('add_download', { req: { url: `${base}/files/opts.bin`, startNow: true } });
    const first = await until(
      'the first bytes of opts.bin',
      async () => {
        const d = await byName('opts.bin');
        return d?.downloaded > 0 && { at: Date.now(), bytes: d.downloaded };
      },
      30000,
    );
    await completed('opts.bin');
    const seconds = (Date.now() - first.at) / 1000;
    const rest = bodies['files/opts.bin'].length - first.bytes;
    assert.ok(rest > 1 << 20, `only ${rest} bytes were left to time`);
    assert.ok(rest / seconds < 1.5 * 512 * 1024, `${rest} bytes in ${seconds.toFixed(2)} s is over the limit`);
    const d = await byName('opts.bin');
    assert.equal(d.maxConnections, 3);
    assert.ok(readFileSync(d.savePath).equals(bodies['files/opts.bin']));
    // A new download offered after the change is proposed in the new folder once its category is chosen.
    const id = await call('new_pending_from_url', { url: `${base}/files/c.pdf` });
    const fi = await openedWindow(`fileinfo-${id}`, { width: 560, height: 300 });
    await fi.page.getByText('Resumable').waitFor();
    await fi.page.getByRole('combobox', { name: 'Category' }).selectOption('general');
    assert.equal(await fi.page.getByLabel('Save to').inputValue(), target);
    await fi.page.getByRole('button', { name: 'Download', exact: true }).click();
    await closed(`fileinfo-${id}`);
    await completed('c.pdf');
    const pdf = await byName('c.pdf');
    assert.equal(pdf.saveDir, target);
    assert.ok(readFileSync(join(target, 'c.pdf')).equals(bodies['files/c.pdf']));
    await fi.context.close();
    await w.context.close();
  });

  await test('Options: a proxy password survives a save with its field empty; the next download goes through the proxy with it', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'jorv-proxy-'));
    const proxy = await startTinyproxy(dir, { user: 'jorv', password: 's3cret' });
    const { port: proxyPort, log } = proxy;
    try {
      const w = await openedWindow('main', { width: 1000, height: 720 });
      const { page } = w;
      await page.getByRole('button', { name: 'Options', exact: true }).first().waitFor({ timeout: 15000 });
      const options = async () => {
        await page.keyboard.press('Control+Comma');
        const dlg = page.getByRole('dialog', { name: 'Options' });
        await dlg.waitFor();
        await dlg
          .getByRole('navigation', { name: 'Options' })
          .getByRole('button', { name: 'Connection', exact: true })
          .click();
        return dlg;
      };
      let dlg = await options();
      await dlg.getByRole('combobox', { name: 'Proxy', exact: true }).selectOption('manual');
      await dlg.getByRole('checkbox', { name: 'HTTP', exact: true }).check();
      await dlg.getByLabel('HTTP Host').fill('127.0.0.1');
      await dlg.locator('.opt-port input').first().fill(String(proxyPort));
      await dlg.getByLabel('HTTP User').fill('jorv');
      await dlg.getByLabel('HTTP Password').fill('s3cret');
      await dlg.getByRole('textbox', { name: "Don't use a proxy for" }).fill('first.invalid');
      await dlg.getByRole('button', { name: 'OK' }).click();
      await until('the dialog to close', async () => (await dlg.count()) === 0);
      const first = await call('get_settings');
      assert.deepEqual(first.proxy.http, { host: '127.0.0.1', port: proxyPort, user: 'jorv', password: '' });
      // Saved again with the password field left empty, as it always starts.
      dlg = await options();
      assert.equal(await dlg.getByLabel('HTTP Password').inputValue(), '');
      await dlg.getByRole('textbox', { name: "Don't use a proxy for" }).fill('second.invalid');
      await page.screenshot({ path: join(screens, 'real-options-proxy.png') });
      await dlg.getByRole('button', { name: 'OK' }).click();
      await until('the dialog to close', async () => (await dlg.count()) === 0);
      assert.equal((await call('get_settings')).proxy.bypass, 'second.invalid');
      await call('add_download', { req: { url: `${base}/files/proxied.bin`, startNow: true } });
      await completed('proxied.bin');
      assert.ok(readFileSync((await byName('proxied.bin')).savePath).equals(bodies['files/proxied.bin']));
      assert.match(readFileSync(log, 'utf8'), /proxied\.bin/);
      await w.context.close();
    } finally {
      await proxy.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  slow.closeAllConnections?.();
  slow.close();
  rmSync(tmp, { recursive: true, force: true });
}

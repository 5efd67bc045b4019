// Drives the built front end in Debian's chromium against the fake bridge: a page of all components in
// each theme, the progress window and the completion window, used with the keyboard. Screenshots go to
// <out>/screens. Usage: node frontend.e2e.mjs --frontend DIR --dist DIR --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { test } from 'node:test';
import { openFakeWindow, startFakeBridge } from './fake-bridge.mjs';
import { arg, fitted, launchChromium, settled, until } from './support.mjs';

const frontend = resolve(arg('frontend'));
const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

const THEMES = ['system', 'light', 'dark', 'midnight', 'mocha', 'coffee', 'nord', 'tokyo', 'rose-pine-dawn'];

// The main bundle: the entry script and the style sheet the index page loads.
function bundleSizes(dir) {
  const html = readFileSync(join(dir, 'index.html'), 'utf8');
  const files = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  let raw = 0;
  let gz = 0;
  for (const f of files) {
    const data = readFileSync(join(dir, f));
    raw += data.length;
    gz += gzipSync(data, { level: 9 }).length;
  }
  const lazy = readdirSync(join(dir, 'assets')).filter((f) => !files.includes(`assets/${f}`) && f.endsWith('.js'));
  let lazyGz = 0;
  for (const f of lazy) lazyGz += gzipSync(readFileSync(join(dir, 'assets', f)), { level: 9 }).length;
  return { files, raw, gz, lazyGz };
}

const demoDist = join(out, 'demo-dist');
execFileSync(
  join(frontend, 'node_modules', '.bin', 'vite'),
  ['build', '--mode', 'demo', '--outDir', demoDist, '--emptyOutDir', '--logLevel', 'warn'],
  {
    cwd: frontend,
    stdio: 'inherit',
  },
);

const browser = await launchChromium();
const demoBridge = await startFakeBridge({ dist: demoDist });
const bridge = await startFakeBridge({ dist });

const openWindow = (b, label, hash, viewport) => openFakeWindow(browser, b, label, hash, viewport);

const callsOf = (b, name) => b.calls.filter((c) => c.name === name);

// The fake download runs from the bridge's start and reaches its end within a minute, sooner than a slow
// machine draws the theme pictures: each progress window starts it from a third again.
function runningDownload() {
  const d = bridge.downloads.get(7);
  d.downloaded = Math.round(d.size * 0.31);
  if (d.status !== 'downloading') bridge.resume(7);
}

try {
  await test('the demo page in each of the nine themes', async () => {
    for (const theme of THEMES) {
      demoBridge.state.settings.theme = theme;
      demoBridge.pageEvents.length = 0;
      const w = await openWindow(demoBridge, 'demo', '/demo', { width: 980, height: 760 });
      const want = theme === 'system' ? 'light' : theme;
      assert.equal(await w.page.getAttribute('html', 'data-theme'), want);
      assert.equal(
        await w.page.getAttribute('html', 'data-kind'),
        ['light', 'rose-pine-dawn'].includes(want) ? 'light' : 'dark',
      );
      await w.page.locator('.toast').nth(1).waitFor();
      await w.page.screenshot({ path: join(screens, `demo-${theme}.png`) });
      assert.deepEqual(w.console, [], `console messages in ${theme}`);
      await w.context.close();
    }
  });

  await test('a settings-changed event switches the theme live', async () => {
    demoBridge.state.settings.theme = 'light';
    demoBridge.pageEvents.length = 0;
    const w = await openWindow(demoBridge, 'demo', '/demo', { width: 980, height: 760 });
    demoBridge.broadcast('settings-changed', { ...demoBridge.state.settings, theme: 'tokyo' });
    await until('the tokyo theme', async () => (await w.page.getAttribute('html', 'data-theme')) === 'tokyo');
    await w.context.close();
  });

  await test('shared controls: a popup closes with Escape, a number field clamps what is typed', async () => {
    demoBridge.state.settings.theme = 'light';
    demoBridge.pageEvents.length = 0;
    const w = await openWindow(demoBridge, 'demo', '/demo', { width: 980, height: 760 });
    const { page } = w;
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.locator('.popup').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.popup').waitFor({ state: 'detached' });
    const field = page.locator('input.number');
    await field.fill('40');
    await field.blur();
    assert.equal(await field.inputValue(), '32');
    await field.fill('');
    await field.blur();
    assert.equal(await field.inputValue(), '32');
    assert.ok(
      await page.locator('img.browser-logo').evaluate((img) => img.complete && img.naturalWidth > 0),
      'the Firefox logo loads',
    );
    await w.context.close();
  });

  await test('the progress window shows the download, its log, and pauses and resumes from the keyboard', async () => {
    runningDownload();
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    const { page } = w;
    await page.getByText('ubuntu-24.04-desktop-amd64.iso').first().waitFor();
    assert.equal(await page.getAttribute('html', 'data-route'), 'progress');
    const pct = async () => Number((await page.locator('.pbar-label').first().textContent()).replace('%', ''));
    const first = await pct();
    await until('the progress to advance', async () => (await pct()) > first);
    await until('the window title', async () => /% ubuntu/.test(await page.title()));
    await page.screenshot({ path: join(screens, 'progress-light.png') });

    // Tab to Pause and press it
    const pause = page.getByRole('button', { name: 'Pause' });
    for (let i = 0; i < 12 && !(await pause.evaluate((el) => el === document.activeElement)); i++)
      await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await until('pause_downloads', () => callsOf(bridge, 'pause_downloads').length === 1);
    assert.deepEqual(callsOf(bridge, 'pause_downloads')[0].args, { ids: [7] });
    assert.equal(callsOf(bridge, 'pause_downloads')[0].label, 'progress-7');
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    await page.getByText('Stopped').first().waitFor();
    await page.screenshot({ path: join(screens, 'progress-paused.png') });
    await page.keyboard.press('Enter');
    await until('start_downloads', () => callsOf(bridge, 'start_downloads').length === 1);
    await page.getByRole('button', { name: 'Pause' }).waitFor();

    // The log tab
    await page.getByRole('tab', { name: 'Log' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('Server accepts ranges').waitFor();
    await page.getByText('Resumed with 4 connections').waitFor();
    await page.screenshot({ path: join(screens, 'progress-log.png') });

    // Completion options, saved with update_download
    await page.getByRole('tab', { name: 'When it completes' }).focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('Show the completion window').focus();
    await page.keyboard.press('Space');
    await until('update_download', () => callsOf(bridge, 'update_download').length === 1);
    assert.deepEqual(callsOf(bridge, 'update_download')[0].args, {
      id: 7,
      patch: { completion: { showCompleteDialog: false, action: 'none', force: false } },
    });
    await page.locator('select').selectOption('shutdown');
    await until('the action', () => callsOf(bridge, 'update_download').length === 2);
    await page.getByLabel('Force it (do not wait for other programs)').check();
    await until('force', () => callsOf(bridge, 'update_download').length === 3);
    assert.deepEqual(bridge.downloads.get(7).completion, {
      showCompleteDialog: false,
      action: 'shutdown',
      force: true,
    });
    await page.screenshot({ path: join(screens, 'progress-completion.png') });

    // Escape closes the window and cancels nothing
    const pausesBefore = callsOf(bridge, 'pause_downloads').length;
    await page.keyboard.press('Escape');
    await until('close_window', () => callsOf(bridge, 'close_window').length === 1);
    assert.deepEqual(callsOf(bridge, 'close_window')[0].args, { label: 'progress-7' });
    assert.equal(callsOf(bridge, 'pause_downloads').length, pausesBefore);
    assert.deepEqual(w.console, []);
    await w.context.close();
  });

  await test('the progress window: an Enter with nothing focused presses Pause, then Resume', async () => {
    // The page may have no focused element when the window gets the keyboard (the Enter that opened it let go
    // there, or a click on its background): the default button is still the Enter's.
    runningDownload();
    bridge.calls.length = 0;
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    const { page } = w;
    const pause = page.getByRole('button', { name: 'Pause' });
    await pause.waitFor();
    const blur = () => page.evaluate(() => document.activeElement?.blur());
    await blur();
    await page.keyboard.up('Enter');
    await page.keyboard.press('Enter');
    await until('pause_downloads', () => callsOf(bridge, 'pause_downloads').length === 1);
    const resume = page.getByRole('button', { name: 'Resume' });
    await resume.waitFor();
    // Gets the keyboard again with nothing focused: Resume takes the focus.
    await blur();
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    await until('Resume to take the focus', () => resume.evaluate((el) => el === document.activeElement));
    await blur();
    await page.keyboard.press('Enter');
    await until('start_downloads', () => callsOf(bridge, 'start_downloads').length === 1);
    assert.deepEqual(callsOf(bridge, 'start_downloads')[0].args, { ids: [7] });
    assert.deepEqual(w.console, []);
    await w.context.close();
  });

  await test('a completion option changed while a refresh is on its way stays changed', async () => {
    runningDownload();
    bridge.downloads.get(7).completion = { showCompleteDialog: true, action: 'none', force: false };
    bridge.calls.length = 0;
    bridge.pageEvents.length = 0;
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    const { page } = w;
    await page.getByRole('tab', { name: 'When it completes' }).click();
    const show = page.getByLabel('Show the completion window');
    assert.equal(await show.isChecked(), true);
    // The next refresh is answered with the options as they were, after the change.
    let release;
    const gate = new Promise((r) => (release = r));
    let held = false;
    bridge.hooks.hold = (name) => {
      if (name !== 'get_download') return null;
      bridge.hooks.hold = null;
      held = true;
      return gate;
    };
    await until('a refresh on its way', () => held);
    const refresh = callsOf(bridge, 'get_download').at(-1);
    await show.uncheck();
    await until('update_download', () => callsOf(bridge, 'update_download').length === 1);
    release();
    await bridge.answered(page, refresh);
    assert.equal(await show.isChecked(), false);
    await page.getByLabel('Then').selectOption('exit');
    await until('the action', () => callsOf(bridge, 'update_download').length === 2);
    assert.deepEqual(bridge.downloads.get(7).completion, { showCompleteDialog: false, action: 'exit', force: false });

    // While the program is still saving a change, a refresh started meanwhile is answered with the options as
    // they were: the change stays shown, and once it is saved it is read back.
    let saved;
    const saving = new Promise((r) => (saved = r));
    bridge.hooks.before = (name) => (name === 'update_download' ? saving : null);
    await show.check();
    await until('the save to start', () => callsOf(bridge, 'update_download').length === 3);
    const refreshes = callsOf(bridge, 'get_download').length;
    await until('a refresh meanwhile', () => callsOf(bridge, 'get_download').length > refreshes, 5000);
    await bridge.answered(page, callsOf(bridge, 'get_download')[refreshes]);
    assert.equal(await show.isChecked(), true);
    bridge.hooks.before = null;
    saved();
    await until('saved', () => bridge.downloads.get(7).completion.showCompleteDialog === true);
    const before = callsOf(bridge, 'get_download').length;
    await until('the read back', () => callsOf(bridge, 'get_download').length > before, 5000);
    await bridge.answered(page, callsOf(bridge, 'get_download')[before]);
    assert.equal(await show.isChecked(), true);
    assert.equal(await page.getByLabel('Then').inputValue(), 'exit');
    await w.context.close();
  });

  await test('Cancel pauses the download and closes the window', async () => {
    bridge.calls.length = 0;
    bridge.pageEvents.length = 0;
    runningDownload();
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    await w.page.getByRole('button', { name: 'Pause' }).waitFor();
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await until('close_window', () => callsOf(bridge, 'close_window').length === 1);
    assert.deepEqual(
      callsOf(bridge, 'pause_downloads').map((c) => c.args),
      [{ ids: [7] }],
    );
    assert.equal(bridge.downloads.get(7).status, 'stopped');
    await w.context.close();
  });

  await test('a program slower to answer than the download changes still fills the progress window', async () => {
    bridge.pageEvents.length = 0;
    runningDownload();
    // Each read of the download takes longer than the quarter of a second between its changes.
    bridge.hooks.hold = (name) => (name === 'get_download' ? new Promise((r) => setTimeout(r, 700)) : null);
    try {
      const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
      await w.page.getByRole('button', { name: 'Pause' }).waitFor({ timeout: 10000 });
      await w.context.close();
    } finally {
      bridge.hooks.hold = null;
    }
  });

  await test('the progress window in a dark theme', async () => {
    bridge.state.settings.theme = 'midnight';
    bridge.pageEvents.length = 0;
    runningDownload();
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    await w.page.getByText('Receiving data...').first().waitFor();
    await w.page.getByText('4 of 8').waitFor();
    await w.page.screenshot({ path: join(screens, 'progress-midnight.png') });
    await w.context.close();
    bridge.state.settings.theme = 'light';
  });

  await test('while the download is converting the progress window shows no transfer rate', async () => {
    bridge.pageEvents.length = 0;
    // The rate of the transfer before stays in the record while ffmpeg converts.
    Object.assign(bridge.downloads.get(7), { status: 'processing', stage: 'Converting', speed: 4.2 * 1024 * 1024 });
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    const fact = (name) => w.page.locator('.fact', { hasText: name }).locator('dd');
    await fact('Status').getByText('Converting').waitFor();
    assert.equal(await fact('Transfer rate').textContent(), '—');
    assert.equal(await fact('Time left').textContent(), '—');
    await w.context.close();
    bridge.downloads.get(7).stage = null;
    bridge.resume(7);
  });

  await test('a failed download of unknown size has a still bar, a running one a sliding bar', async () => {
    const d = bridge.downloads.get(7);
    const kept = { status: d.status, size: d.size, error: d.error };
    for (const [status, slides] of [
      ['downloading', true],
      ['failed', false],
    ]) {
      Object.assign(d, { status, size: null, error: status === 'failed' ? 'HTTP 500 Internal Server Error' : null });
      bridge.pageEvents.length = 0;
      const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
      const bar = w.page.locator('.progress-window > .pbar');
      await until(`the ${status} bar`, async () =>
        (await bar.getAttribute('class'))?.includes(status === 'failed' ? 'error' : 'active'),
      );
      const moving = await bar.locator('.pbar-fill').evaluate((el) => getComputedStyle(el).animationName !== 'none');
      assert.equal(moving, slides, `${status}: ${await bar.getAttribute('class')}`);
      await w.context.close();
    }
    Object.assign(d, kept);
    bridge.resume(7);
  });

  await test("the log marks where a new run began with a rule, not a line of its own '—'", async () => {
    const d = bridge.downloads.get(7);
    const kept = d.log;
    d.log = [...kept, '—', '09:10:00 Connecting to files.example.test'];
    bridge.pageEvents.length = 0;
    const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
    await w.page.getByRole('tab', { name: 'Log' }).click();
    await w.page.getByText('09:10:00 Connecting to files.example.test').waitFor();
    const lines = await w.page.locator('.log > div').allTextContents();
    assert.ok(!lines.includes('—'), JSON.stringify(lines));
    assert.equal(await w.page.locator('.log [role="separator"]').count(), 1);
    await w.page.screenshot({ path: join(screens, 'progress-log-runs.png') });
    await w.context.close();
    d.log = kept;
  });

  await test('a failed download shows its whole reason in the progress window, wrapped', async () => {
    const reason =
      'TLS certificate problem: SSL peer certificate or SSH remote key was not OK: self-signed certificate in ' +
      'certificate chain (Options → Downloads → Trust the certificates of these sites)';
    Object.assign(bridge.downloads.get(7), { status: 'failed', error: reason, speed: 0 });
    for (const language of ['en', 'ja', 'ru']) {
      bridge.state.settings.language = language;
      bridge.pageEvents.length = 0;
      const w = await openWindow(bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
      const status = w.page.locator('.fact').first().locator('dd');
      await status.getByText('self-signed certificate', { exact: false }).waitFor();
      const box = await status.evaluate((el) => ({
        cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
        title: el.title,
        text: el.textContent,
      }));
      assert.ok(box.text.endsWith(reason), box.text);
      assert.equal(box.cut, false, `the reason is cut in ${language}`);
      assert.equal(box.title, box.text);
      await w.page.screenshot({ path: join(screens, `progress-failed-${language}.png`) });
      await w.context.close();
    }
    bridge.state.settings.language = 'en';
    Object.assign(bridge.downloads.get(7), { error: null });
    bridge.resume(7);
  });

  await test('the completion window: a failing command shows its toast; Open folder opens and closes', async () => {
    bridge.calls.length = 0;
    bridge.pageEvents.length = 0;
    bridge.platformOps.length = 0;
    bridge.state.viewport = { width: 560, height: 160 };
    const w = await openWindow(bridge, 'complete-8', '/complete/8', { width: 560, height: 160 });
    const { page } = w;
    await page.getByText('holiday-video.mp4').waitFor();
    assert.equal(await page.title(), 'Download Complete');
    assert.ok(
      await page.getByRole('button', { name: 'Open', exact: true }).evaluate((el) => el === document.activeElement),
      'Open has the focus',
    );
    await page.keyboard.press('Enter');
    await page.getByText('Could not open the file: /home/user/Videos/holiday-video.mp4 does not exist').waitFor();
    assert.equal(callsOf(bridge, 'close_window').length, 0, 'a failed open keeps the window');
    // The fitter made the window as tall as its content: the buttons are inside, nothing scrolls.
    await until('set_size', () => bridge.platformOps.some((o) => o.op === 'set_size'));
    const fit = await fitted(page);
    assert.ok(Math.abs(fit.inner - fit.content) < 2 && fit.buttons <= fit.inner, `fitted ${JSON.stringify(fit)}`);
    await page.screenshot({ path: join(screens, 'complete-toast.png') });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await until('open_folder', () => callsOf(bridge, 'open_folder').length === 1);
    assert.deepEqual(callsOf(bridge, 'open_folder')[0].args, { id: 8 });
    await until('close_window', () => callsOf(bridge, 'close_window').length === 1);
    assert.deepEqual(callsOf(bridge, 'close_window')[0].args, { label: 'complete-8' });
    await w.context.close();
  });

  await test('the completion window in a dark theme, closed with Escape', async () => {
    bridge.state.settings.theme = 'mocha';
    bridge.calls.length = 0;
    bridge.pageEvents.length = 0;
    const w = await openWindow(bridge, 'complete-8', '/complete/8', { width: 560, height: 160 });
    await w.page.getByText('holiday-video.mp4').waitFor();
    await settled(w.page);
    await w.page.screenshot({ path: join(screens, 'complete-mocha.png') });
    await w.page.keyboard.press('Escape');
    await until('close_window', () => callsOf(bridge, 'close_window').length === 1);
    await w.context.close();
    bridge.state.settings.theme = 'light';
  });

  await test('a lock announced while its first read is on its way covers the window; the older answer does not undo it', async () => {
    bridge.pageEvents.length = 0;
    let release;
    const gate = new Promise((r) => (release = r));
    let held = false;
    // The read is answered with the lock as it was when asked, after the change event has come.
    bridge.hooks.hold = (name) => {
      if (name !== 'service_lock') return null;
      bridge.hooks.hold = null;
      held = true;
      return gate;
    };
    const w = await openWindow(bridge, 'complete-8', '/complete/8', { width: 560, height: 160 });
    await until('the first read on its way', () => held);
    const read = callsOf(bridge, 'service_lock').at(-1);
    bridge.broadcast('service-lock-changed', {
      locked: true,
      reason: 'maintenance',
      title: 'Scheduled maintenance',
      message: 'We are moving servers.',
      updateUrl: null,
      minVersion: null,
      appVersion: '0.1.0',
      enabled: true,
      checkedAt: Date.now(),
      lastError: null,
    });
    await w.page.locator('.service-lock').getByText('Scheduled maintenance').waitFor();
    release();
    await bridge.answered(w.page, read);
    await bridge.handled(w.page);
    assert.equal(await w.page.locator('.service-lock').getByText('Scheduled maintenance').count(), 1);
    bridge.broadcast('service-lock-changed', {
      locked: false,
      reason: null,
      title: null,
      message: null,
      updateUrl: null,
      minVersion: null,
      appVersion: '0.1.0',
      enabled: true,
      checkedAt: Date.now(),
      lastError: null,
    });
    await until('the lock to end', async () => (await w.page.locator('.service-lock').count()) === 0);
    await w.context.close();
  });

  await test('an unknown window shows what it was asked for', async () => {
    bridge.pageEvents.length = 0;
    const w = await openWindow(bridge, 'settings-1', '/settings/1', { width: 500, height: 200 });
    await w.page.getByText('Unknown view “#/settings/1”.').waitFor();
    await w.context.close();
  });

  await test('no page reported a content-security-policy violation', async () => {
    const csp = [...bridge.pageEvents, ...demoBridge.pageEvents].filter((e) => e.name === 'jorv-csp-violation');
    assert.deepEqual(csp, []);
  });

  const sizes = bundleSizes(dist);
  console.log(
    `main bundle: ${sizes.files.join(' + ')}: ${sizes.raw} bytes, ${sizes.gz} bytes gzip; views and tables loaded on demand: ${sizes.lazyGz} bytes gzip`,
  );
} finally {
  await browser.close();
  await bridge.close();
  await demoBridge.close();
}

// The progress and completion windows against the real program: `jorv --headless --http-bridge` with its
// built-in pages on a temporary home, a download from nginx on 127.0.0.1 held slow until the test lets it
// finish, driven by Debian's chromium. Folders are opened through GIO by a recording handler of the home.
// Usage: node progress-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, nextTurn, realScript, settled, startNginx } from './support.mjs';

// Each step goes on with the download the one before left. No session bus (no file manager answers), so Open folder falls to GIO's default handler for folders: a
// script that writes down what it was given.
const { tmp, home, env, screens, step, until, start } = realScript('jorv-progress-', {
  patience: 15000,
  headless: true,
  env: {
    DBUS_SESSION_BUS_ADDRESS: `unix:path=/nonexistent/jorv-no-bus`,
  },
});
const downloads = join(home, 'Downloads');
mkdirSync(downloads, { recursive: true });
const opened = join(tmp, 'opened.txt');
const recorder = join(tmp, 'record-open');
writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
chmodSync(recorder, 0o755);
mkdirSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
writeFileSync(
  join(env.XDG_DATA_HOME, 'applications', 'jorv-test-folders.desktop'),
  `[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=${recorder} %u\nMimeType=inode/directory;\nNoDisplay=true\n`,
);
writeFileSync(
  join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
  '[Default Applications]\ninode/directory=jorv-test-folders.desktop\n',
);

// /slow/ answers at 32 KB/s a connection until the file `fast` appears; then new requests run unlimited.
const fastSwitch = join(tmp, 'fast');
const body = randomBytes(16 << 20);
const web = await startNginx(tmp, {
  files: {
    'slow/video.mkv': body,
    'batch/one.bin': randomBytes(1 << 20),
    'batch/two.bin': randomBytes(1 << 20),
    'batch/three.bin': randomBytes(1 << 20),
  },
  server: `location /slow/ { set $limit_rate 32k; if (-f ${fastSwitch}) { set $limit_rate 0; } }
    location /batch/ { limit_rate 16k; }`,
});

const jorv = await start();
const { call, control } = jorv;
const browser = await launchChromium();

/** Loads the page of the window the program opened after control message `after`, as the window host would. */
async function load(label, viewport, after = 0) {
  const open = await until(`open ${label}`, () =>
    control.slice(after).find((c) => c.type === 'open' && c.label === label),
  );
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(open.url);
  // Its ready reached the program, which showed the window.
  await until(`${label} shown`, () => control.slice(after).find((c) => c.type === 'show' && c.label === label));
  return { page, context, problems };
}
const hidden = (label, after) =>
  until(`${label} to close`, () =>
    control.slice(after).find((c) => (c.type === 'hide' || c.type === 'close') && c.label === label),
  );
const destroyed = (label, after) =>
  until(`${label} to go`, () => control.slice(after).find((c) => c.type === 'close' && c.label === label));
const record = (id) => call('get_download', { id });

let id;
let progress;
let complete;

try {
  await step('a started download opens its progress window, which shows its progress and its log', async () => {
    id = await call('add_download', { req: { url: web.url('slow/video.mkv'), saveDir: downloads, startNow: true } });
    assert.equal(typeof id, 'number');
    progress = await load(`progress-${id}`, { width: 580, height: 440 });
    const { page } = progress;
    await page.getByText('video.mkv', { exact: true }).waitFor();
    await page.getByText(web.url('slow/video.mkv')).waitFor();
    await page.getByText('16.00 MB', { exact: true }).waitFor();
    // The window opens with the keyboard on Pause.
    await until('Pause to have the keyboard', () =>
      page.evaluate(() => document.activeElement?.textContent?.trim() === 'Pause'),
    );
    const pct = async () => Number((await page.locator('.pbar-label').first().textContent()).replace(/[^0-9.]/g, ''));
    const first = await until('a percentage', async () => (await page.locator('.pbar-label').count()) && pct());
    await until('the progress to advance', async () => (await pct()) > first);
    await until('the title to follow', async () => /^\d+% video\.mkv$/.test(await page.title()));
    await page.locator('.seg-table tr.active').first().waitFor();
    await page.screenshot({ path: join(screens, 'real-progress.png') });

    await page.getByRole('tab', { name: 'Log' }).click();
    const lines = await until('log lines', async () => {
      const l = await page.locator('.log > div').allTextContents();
      return l.length >= 2 && l;
    });
    const { log } = await record(id);
    assert.deepEqual(lines, log.slice(0, lines.length));
    await page.screenshot({ path: join(screens, 'real-progress-log.png') });
  });

  await step('the completion options changed while it runs are saved with the download and read back', async () => {
    const { page } = progress;
    await page.getByRole('tab', { name: 'When it completes' }).click();
    const show = page.getByLabel('Show the completion window');
    const force = page.getByLabel('Force it (do not wait for other programs)');
    const then = page.getByLabel('Then');
    assert.equal(await show.isChecked(), true);
    assert.equal(await then.inputValue(), 'none');
    assert.equal(await force.isDisabled(), true);
    const steps = [
      [() => show.uncheck(), { showCompleteDialog: false, action: 'none', force: false }],
      [() => then.selectOption('exit'), { showCompleteDialog: false, action: 'exit', force: false }],
      [() => force.check(), { showCompleteDialog: false, action: 'exit', force: true }],
      [() => show.check(), { showCompleteDialog: true, action: 'exit', force: true }],
      [() => then.selectOption('none'), { showCompleteDialog: true, action: 'none', force: true }],
    ];
    for (const [act, want] of steps) {
      await act();
      await until(
        `completion ${JSON.stringify(want)}`,
        async () => JSON.stringify((await record(id)).completion) === JSON.stringify(want),
      );
    }
    // The window closed with Escape and opened again reads what was saved.
    let before = control.length;
    await page.keyboard.press('Escape');
    await destroyed(`progress-${id}`, before);
    await progress.context.close();
    assert.equal((await record(id)).status, 'downloading', 'closing the window leaves the download running');
    before = control.length;
    await call('open_window', { kind: 'progress', id });
    const again = await load(`progress-${id}`, { width: 580, height: 440 }, before);
    progress = again;
    await again.page.getByRole('tab', { name: 'When it completes' }).click();
    assert.equal(await again.page.getByLabel('Show the completion window').isChecked(), true);
    assert.equal(await again.page.getByLabel('Then').inputValue(), 'none');
    assert.equal(await again.page.getByLabel('Force it (do not wait for other programs)').isChecked(), true);
    await again.page.screenshot({ path: join(screens, 'real-progress-completion.png') });
  });

  await step('Pause stops the transfer and Resume starts it again, in the page and in the program', async () => {
    const { page } = progress;
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    await page.locator('.fact', { hasText: 'Status' }).getByText('Stopped').waitFor();
    const paused = await until('stopped in the program', async () => {
      const d = await record(id);
      return d.status === 'stopped' && d;
    });
    assert.ok(paused.downloaded > 0 && paused.downloaded < body.length, `${paused.downloaded}`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await record(id)).downloaded, paused.downloaded, 'nothing arrives while paused');
    assert.equal(await page.title(), 'video.mkv');
    await page.getByRole('tab', { name: 'Connections' }).click();
    await until(
      'no connection at work',
      async () =>
        (await page.locator('.seg-table tr').count()) > 1 && (await page.locator('.seg-table tr.active').count()) === 0,
    );
    await page.locator('.fact', { hasText: 'Transfer rate' }).getByText('—').waitFor();
    await page.screenshot({ path: join(screens, 'real-progress-paused.png') });

    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    await until('downloading again with more data', async () => {
      const d = await record(id);
      return d.status === 'downloading' && d.downloaded > paused.downloaded;
    });
    await until('the page to show the new percentage', async () => /^\d+% video\.mkv$/.test(await page.title()));
    // Paused again through the bridge: the page follows the program's event.
    await call('pause_downloads', { ids: [id] });
    await page.getByRole('button', { name: 'Resume' }).waitFor();
  });

  await step(
    'on completion the progress window closes and the completion window shows the file and its folder',
    async () => {
      const before = control.length;
      writeFileSync(fastSwitch, '');
      await progress.page.getByRole('button', { name: 'Resume' }).click();
      await hidden(`progress-${id}`, before);
      await progress.context.close();
      const done = await record(id);
      assert.equal(done.status, 'completed');
      assert.ok(readFileSync(done.savePath).equals(body));
      complete = await load(`complete-${id}`, { width: 560, height: 160 });
      const { page } = complete;
      await page.getByText('Download complete').waitFor();
      await page.getByText('video.mkv', { exact: true }).waitFor();
      await page.getByText(downloads, { exact: true }).waitFor();
      await page.getByText('16.00 MB').waitFor();
      assert.equal(await page.title(), 'Download Complete');
      await until('Open to take the focus', () =>
        page.getByRole('button', { name: 'Open', exact: true }).evaluate((el) => el === document.activeElement),
      );
      await settled(page);
      await page.screenshot({ path: join(screens, 'real-complete.png') });
    },
  );

  await step('Open folder hands the folder to the desktop and closes the window', async () => {
    const before = control.length;
    await complete.page.getByRole('button', { name: 'Open folder' }).click();
    await hidden(`complete-${id}`, before);
    const got = await until(
      'the folder handler to run',
      () => existsSync(opened) && readFileSync(opened, 'utf8').trim(),
    );
    assert.equal(decodeURIComponent(got.replace(/^file:\/\//, '')), downloads);
    assert.deepEqual(complete.problems, []);
    await complete.context.close();
  });

  await step('a failing Open shows its toast and keeps the window; Close closes it', async () => {
    await destroyed(`complete-${id}`, 0);
    const before = control.length;
    await call('open_window', { kind: 'complete', id });
    const w = await load(`complete-${id}`, { width: 560, height: 160 }, before);
    const { page } = w;
    await page.getByText('video.mkv', { exact: true }).waitFor();
    const { savePath } = await record(id);
    unlinkSync(savePath);
    const closes = [];
    page.on('request', (r) => r.url().endsWith('/ipc/close_window') && closes.push(r));
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.locator('.toast-error').getByText(`Could not open the file: ${savePath} does not exist`).waitFor();
    // The page decides on a close in the same turn as it shows the toast: after a turn more, a close it asked for
    // has been sent, and it has reached the program once it is answered.
    await nextTurn(page);
    await Promise.all(closes.map((r) => r.response()));
    assert.equal(closes.length, 0, 'a failed Open asks for no close');
    assert.equal(
      control.slice(before).some((c) => c.type === 'hide' && c.label === `complete-${id}`),
      false,
      'a failed Open keeps the window',
    );
    await page.screenshot({ path: join(screens, 'real-complete-toast.png') });
    await page.getByRole('button', { name: 'Close' }).click();
    await hidden(`complete-${id}`, before);
    await w.context.close();
  });

  await step('a link list started at once shares one progress window that names which of how many', async () => {
    const before = control.length;
    const urls = ['one', 'two', 'three'].map((n) => web.url(`batch/${n}.bin`));
    const list = await call('new_pending_links', { urls, source: 'batch' });
    const ids = await call('add_links', { req: { pendingId: list, urls, saveDir: downloads, startNow: true } });
    assert.equal(ids.length, 3);
    // The command door tells every member its place.
    assert.deepEqual(
      await Promise.all(ids.map(async (i) => (await record(i)).batch)),
      [1, 2, 3].map((position) => ({ position, count: 3 })),
    );
    const first = await load(`progress-${ids[0]}`, { width: 580, height: 440 }, before);
    await first.page.getByText('Download 1 of 3', { exact: true }).waitFor();
    await first.page.screenshot({ path: join(screens, 'real-progress-batch.png') });
    const opens = () => control.slice(before).filter((c) => c.type === 'open' && c.label.startsWith('progress-'));
    assert.deepEqual(
      opens().map((c) => c.label),
      [`progress-${ids[0]}`],
    );

    // Its download deleted, the window goes to the next one still running. The program has closed the first
    // window by then: what its page, still open in the test's browser, is refused afterwards is no fault.
    const deleted = control.length;
    const firstProblems = [...first.problems];
    await call('delete_downloads', { ids: [ids[0]], deleteFiles: true });
    await hidden(`progress-${ids[0]}`, deleted);
    await first.context.close();
    const next = await load(`progress-${ids[1]}`, { width: 580, height: 440 }, deleted);
    await next.page.getByText('Download 2 of 3', { exact: true }).waitFor();
    assert.deepEqual(firstProblems.concat(next.problems), []);
    await call('delete_downloads', { ids: ids.slice(1), deleteFiles: true });
    await next.context.close();
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

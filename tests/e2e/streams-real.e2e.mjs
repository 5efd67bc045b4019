// The progress window of an HLS download against the real program: `jorv --headless --http-bridge` with its
// built-in pages on a temporary home, the ffmpeg-made test media from nginx on 127.0.0.1 held slow until the
// test lets it go, and an ffmpeg that waits for the test before it converts, driven by Debian's chromium.
// Usage: node streams-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, realScript, settled, startNginx } from './support.mjs';

const makeMedia = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'make-test-media');

const { tmp, home, screens, step, until, start } = realScript('jorv-streams-', {
  patience: 30000,
  headless: true,
});
const downloads = join(home, 'Downloads');
mkdirSync(downloads, { recursive: true });
execFileSync(makeMedia, [join(tmp, 'site')], { stdio: 'inherit' });

// The 40 pieces of /hls/long/ come at 4 KB/s a connection until the file `fast` appears.
const fastSwitch = join(tmp, 'fast');
const web = await startNginx(tmp, {
  server: `location /hls/long/ { set $limit_rate 4k; if (-f ${fastSwitch}) { set $limit_rate 0; } }`,
});
// ffmpeg starts converting once the file `convert` appears (or after a minute, so a failed run leaves no waiter).
const convertSwitch = join(tmp, 'convert');
const ffmpeg = join(tmp, 'held-ffmpeg');
writeFileSync(
  ffmpeg,
  `#!/bin/sh\ni=0\nwhile [ ! -e '${convertSwitch}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n` +
    `exec /usr/bin/ffmpeg "$@"\n`,
);
chmodSync(ffmpeg, 0o755);

const jorv = await start();
const { call, control } = jorv;
const browser = await launchChromium();

let id;
let page;
let problems = [];
const fact = (name) => page.locator('.fact', { hasText: name }).locator('dd');
const row = () => page.locator('.seg-table tbody tr');

try {
  await step('a running HLS download shows one row that counts its pieces', async () => {
    await call('patch_settings', { patch: { ffmpegPath: ffmpeg } });
    id = await call('add_download', {
      req: {
        url: web.url('hls/long/index.m3u8'),
        saveDir: downloads,
        fileName: 'long.mp4',
        kind: 'hls',
        maxConnections: 2,
        startNow: true,
      },
    });
    const open = await until('the progress window', () =>
      control.find((c) => c.type === 'open' && c.label === `progress-${id}`),
    );
    const context = await browser.newContext({ viewport: { width: 580, height: 440 }, deviceScaleFactor: 1 });
    page = await context.newPage();
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(open.url);
    await page.getByText('long.mp4', { exact: true }).waitFor();
    const counted = await until('some pieces done', async () => {
      const state = (await row().count()) === 1 && (await row().locator('td').nth(3).textContent());
      const m = /^(\d+) of 40 segments$/.exec(state || '');
      return m && Number(m[1]) >= 2 && Number(m[1]) < 40 && state;
    });
    assert.match(counted, /^\d+ of 40 segments$/);
    // The row's Downloaded is the bytes received, as the facts above say, never the piece count.
    await until('the row and the facts to agree', async () => {
      const cell = await row().locator('td').nth(1).textContent();
      return /\d (B|KB|MB)$/.test(cell) && cell === (await fact('Downloaded').textContent()) && cell !== '0 B';
    });
    await page.screenshot({ path: join(screens, 'real-stream-progress.png') });
  });

  await step('while ffmpeg works the status is the stage, and the log keeps every stage', async () => {
    writeFileSync(fastSwitch, '');
    await until('the converting stage', async () => (await fact('Status').textContent()) === 'Converting', 60000);
    // The status arrives with the change event; the row follows with the window's next refresh.
    await until(
      'every piece counted',
      async () => (await row().locator('td').nth(3).textContent()) === '40 of 40 segments',
    );
    await settled(page);
    await page.screenshot({ path: join(screens, 'real-stream-converting.png') });
    await page.getByRole('tab', { name: 'Log' }).click();
    const order = ['Downloading HLS stream', 'Downloading 40 segments', 'Joining segments', 'Converting'];
    // The first stage not found in order after the one before it, if any.
    const missing = (lines) => {
      let at = 0;
      for (const text of order) {
        const found = lines.findIndex((l, i) => i >= at && l.endsWith(` ${text}`));
        if (found < 0) return text;
        at = found;
      }
      return null;
    };
    // Like the row, the log follows with the window's next refresh.
    let lines = [];
    await until('every stage in the log', async () => {
      lines = await page.locator('.log > div').allTextContents();
      return !missing(lines);
    }).catch(() => assert.fail(`"${missing(lines)}" in order in:\n${lines.join('\n')}`));
    await page.screenshot({ path: join(screens, 'real-stream-log.png') });
  });

  await step('the converted file completes the download', async () => {
    writeFileSync(convertSwitch, '');
    const done = await until('completed', async () => {
      const d = await call('get_download', { id });
      return d.status !== 'processing' && d;
    });
    assert.equal(done.status, 'completed', done.error);
    assert.equal(done.savePath, join(downloads, 'long.mp4'));
    assert.deepEqual(problems, []);
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

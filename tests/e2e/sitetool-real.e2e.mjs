// File Info and Options with the site tool against the real program: `jorv --headless --http-bridge` on a
// temporary home whose tool search finds nothing, the ffmpeg-made test media and an offer server (nginx
// answers POST /ytdlp with a copy of Debian's yt-dlp and its real SHA-256) on 127.0.0.1, driven by Debian's
// chromium. The page is offered as a browser extension offers a video page, over the relay.
// Usage: node sitetool-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, realScript, settled, startNginx } from './support.mjs';

const makeMedia = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'make-test-media');

const { tmp, home, dataDir, screens, step, until, start } = realScript('jorv-sitetool-', {
  patience: 30000,
  headless: true,
});
mkdirSync(join(home, 'Downloads'), { recursive: true });
const site = join(tmp, 'site');
execFileSync(makeMedia, [site], { stdio: 'inherit' });

// Debian's launcher with a long comment after it, offered slowly enough that the page shows its progress.
const tool = join(site, 'yt-dlp_linux');
writeFileSync(tool, Buffer.concat([readFileSync('/usr/bin/yt-dlp'), Buffer.from(`#${'-'.repeat(299_999)}\n`)]));
const web = await startNginx(tmp, {
  server:
    'location = /ytdlp { default_type application/json; try_files /offer.json =404; ' +
    'error_page 405 =200 /offer.json; }\n    location = /yt-dlp_linux { limit_rate 100k; }',
});
writeFileSync(
  join(site, 'offer.json'),
  JSON.stringify({
    version: '2023.03.04',
    sha256: createHash('sha256').update(readFileSync(tool)).digest('hex'),
    url: web.url('yt-dlp_linux'),
    size: statSync(tool).size,
  }),
);
const services = join(tmp, 'services.json');
writeFileSync(services, JSON.stringify({ toolSearch: '', toolServer: web.base }));

const jorv = await start(['--test-services', services]);
const { call, control } = jorv;
await call('patch_settings', {
  patch: {
    ffmpegPath: '/usr/bin/ffmpeg',
    ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' },
  },
});
const browser = await launchChromium();

/** Loads the window's page at the window's size as the window host would, and follows the sizes set for it. */
async function openedWindow(label) {
  const open = await until(`open ${label}`, () => control.find((c) => c.type === 'open' && c.label === label));
  const context = await browser.newContext({
    viewport: { width: open.width, height: open.height },
    deviceScaleFactor: 1,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  let seen = control.length;
  const follow = setInterval(() => {
    for (; seen < control.length; seen++) {
      const c = control[seen];
      if (c.type === 'size' && c.label === label)
        void page.setViewportSize({ width: c.width, height: c.height }).catch(() => {});
    }
  }, 10);
  follow.unref();
  await page.goto(open.url);
  return {
    page,
    problems,
    async close() {
      clearInterval(follow);
      await context.close();
    },
  };
}

/** The File Info window of an address offered over the relay as an extension's video page would be. */
async function offerOverRelay(message) {
  const ipc = JSON.parse(readFileSync(join(dataDir, 'ipc.json'), 'utf8'));
  const sock = connect(ipc.port, '127.0.0.1');
  const lines = [];
  let buf = '';
  sock.setEncoding('utf8');
  sock.on('data', (c) => {
    buf += c;
    for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) lines.push(JSON.parse(buf.slice(0, i)));
  });
  sock.on('error', () => {});
  await new Promise((r) => sock.once('connect', r));
  const send = (msg) => sock.write(`${JSON.stringify(msg)}\n`);
  send({ type: 'auth', token: ipc.token });
  await until('the relay to accept the token', () => lines.find((l) => l.type === 'auth' && l.ok === true));
  const before = control.length;
  send({ id: 1, type: 'media', ...message });
  const open = await until('File Info to open', () =>
    control.slice(before).find((c) => c.type === 'open' && c.label.startsWith('fileinfo-')),
  );
  await new Promise((r) => (sock.once('close', r), sock.end()));
  return open.label;
}

const quality = (page) => page.locator('#fi-quality option');

try {
  await step('File Info on an HLS master lists its qualities and its audio', async () => {
    const id = await call('new_pending_from_url', { url: web.url('hls/master.m3u8') });
    const w = await openedWindow(`fileinfo-${id}`);
    const { page } = w;
    await until('the qualities', async () => (await quality(page).count()) >= 2);
    const labels = await quality(page).allTextContents();
    assert.ok(labels.some((l) => l.startsWith('360p')) && labels.some((l) => l.startsWith('180p')), labels.join());
    const audio = await page.getByRole('combobox', { name: 'Audio' }).locator('option').allTextContents();
    assert.equal(audio.length, 1);
    assert.match(audio[0], /English/);
    await settled(page);
    await page.screenshot({ path: join(screens, 'real-fileinfo-master.png'), fullPage: true });
    assert.deepEqual(w.problems, []);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await w.close();
  });

  await step('without yt-dlp a site page offers the install; once installed its qualities appear', async () => {
    assert.equal((await call('tool_status')).found, false);
    const label = await offerOverRelay({
      url: web.url('hls/master.m3u8'),
      kind: 'site',
      pageTitle: 'A video page',
      pageUrl: web.url('hls/master.m3u8'),
    });
    const w = await openedWindow(label);
    const { page } = w;
    const install = page.getByRole('button', { name: 'Install yt-dlp' });
    await install.waitFor();
    await page.getByText('Jorv needs yt-dlp for videos from websites').waitFor();
    await page.screenshot({ path: join(screens, 'real-fileinfo-tool-panel.png'), fullPage: true });
    await install.click();
    const shown = await until('the install progress', async () => {
      const text = await page
        .locator('.fi-tool .dim', { hasText: 'Installing yt-dlp…' })
        .textContent()
        .catch(() => '');
      return / of /.test(text ?? '') && text;
    });
    assert.match(shown, /^Installing yt-dlp… .+ of .+$/);
    await page.screenshot({ path: join(screens, 'real-fileinfo-tool-installing.png'), fullPage: true });
    await until(
      'the site qualities',
      async () => {
        const labels = await quality(page).allTextContents();
        return labels.some((l) => l.startsWith('360p')) && labels.some((l) => l.startsWith('180p'));
      },
      90000,
    );
    assert.equal(await install.count(), 0);
    const status = await call('tool_status');
    assert.deepEqual(
      { found: status.found, managed: status.managed, version: status.version, busy: status.busy },
      { found: true, managed: true, version: '2023.03.04', busy: false },
    );
    assert.equal(status.path, join(dataDir, 'bin', 'yt-dlp'));
    assert.equal(statSync(status.path).mode & 0o777, 0o755);
    await settled(page);
    await page.screenshot({ path: join(screens, 'real-fileinfo-site-qualities.png'), fullPage: true });
    assert.deepEqual(w.problems, []);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await w.close();
  });

  await step('Options shows the copy Jorv installed', async () => {
    const w = await openedWindow('main');
    const { page } = w;
    await page.getByRole('button', { name: 'Options', exact: true }).first().waitFor({ timeout: 15000 });
    await page.keyboard.press('Control+Comma');
    const dlg = page.getByRole('dialog', { name: 'Options' });
    await dlg.waitFor();
    await dlg
      .getByRole('navigation', { name: 'Options' })
      .getByRole('button', { name: 'Downloads', exact: true })
      .click();
    const row = dlg.getByText('yt-dlp 2023.03.04, installed by Jorv');
    await row.waitFor({ timeout: 30000 });
    await row.scrollIntoViewIfNeeded();
    await dlg.getByRole('button', { name: 'Update now' }).waitFor();
    await page.screenshot({ path: join(screens, 'real-options-tool.png') });
    assert.deepEqual(w.problems, []);
    await w.close();
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

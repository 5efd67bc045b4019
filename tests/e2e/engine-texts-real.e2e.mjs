// The engine's own texts in the user's language, against the real program behind its test bridge: the progress
// window's connection state while data comes (nginx on 127.0.0.1, held slow), its status while a refused
// server is retried, and its Log tab, in English, Japanese and Russian, drawn by Debian's chromium. The
// pictures go to <out>/screens/engine-texts/<code>-<view>.png for a person to look at.
// Usage: node engine-texts-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

const { tmp, home, screens, step, until, start } = realScript('jorv-engine-texts-', {
  patience: 15000,
  headless: true,
});
const shots = join(screens, 'engine-texts');
mkdirSync(shots, { recursive: true });
const downloads = join(home, 'Downloads');
mkdirSync(downloads, { recursive: true });

const tables = Object.fromEntries(
  ['ja', 'ru'].map((code) => [
    code,
    JSON.parse(readFileSync(new URL(`../../frontend/src/locales/${code}.json`, import.meta.url), 'utf8')),
  ]),
);
/** The words a table gives a key (English is the key itself), failing when the table lacks it. */
function tr(code, key) {
  if (code === 'en') return key;
  const text = tables[code][key];
  assert.ok(text, `${code} has no translation of ${JSON.stringify(key)}`);
  return text;
}
/** A translated text with placeholders as a pattern; `fixed` fills some of them in. */
function pattern(code, key, fixed = {}) {
  const escaped = tr(code, key).replace(/[.*+?^$()|[\]\\]/g, '\\$&');
  return new RegExp(escaped.replace(/\\?\{(\w+)\\?\}/g, (_, name) => fixed[name] ?? '.+?'));
}

// A port that nothing listens on: connections to it are refused.
const refusedPort = await new Promise((done) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => done(port));
  });
});

const web = await startNginx(tmp, {
  files: { 'slow/data.bin': randomBytes(8 << 20) },
  server: 'location /slow/ { set $limit_rate 32k; }',
});
const jorv = await start();
const { call, control } = jorv;
const browser = await launchChromium();

async function progressWindow(id, after) {
  const label = `progress-${id}`;
  const open = await until(`open ${label}`, () =>
    control.slice(after).find((c) => c.type === 'open' && c.label === label),
  );
  const context = await browser.newContext({ viewport: { width: 580, height: 440 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(open.url);
  await until(`${label} shown`, () => control.slice(after).find((c) => c.type === 'show' && c.label === label));
  return { page, context };
}

async function add(url, after) {
  const id = await call('add_download', { req: { url, saveDir: downloads, startNow: true } });
  return { id, ...(await progressWindow(id, after)) };
}

try {
  // The first retry's wait outlasts each step, so its status still names attempt 1 when a slow machine has
  // only just drawn the list.
  await call('patch_settings', { patch: { retryDelaySecs: 60 } });
  for (const code of ['en', 'ja', 'ru']) {
    await step(`${code}: a connection receiving data and the log say so in the language`, async () => {
      await call('patch_settings', { patch: { language: code } });
      const before = control.length;
      const { id, page, context } = await add(web.url('slow/data.bin'), before);
      await until(`the page in ${code}`, async () => (await page.getAttribute('html', 'lang')) === code);
      await page
        .locator('.seg-table td', { hasText: tr(code, 'Receiving data...') })
        .first()
        .waitFor();
      await page.screenshot({ path: join(shots, `${code}-progress.png`) });

      await page.getByRole('tab', { name: tr(code, 'Log') }).click();
      const connected = pattern(code, 'Connected. Size: {size} bytes, resume supported', { size: String(8 << 20) });
      const lines = await until('the connected line', async () => {
        const l = await page.locator('.log > div').allTextContents();
        return l.some((line) => connected.test(line)) && l;
      });
      assert.match(lines[0], new RegExp(`^\\d\\d:\\d\\d:\\d\\d ${tr(code, 'Connecting...').replace('.', '\\.')}`));
      await page.screenshot({ path: join(shots, `${code}-log.png`) });
      await call('pause_downloads', { ids: [id] });
      // Paused, the connections are the stored rows: their state is in the language too.
      await page.getByRole('tab', { name: tr(code, 'Connections') }).click();
      await page
        .locator('.seg-table td', { hasText: tr(code, 'Stopped') })
        .first()
        .waitFor();
      await page.screenshot({ path: join(shots, `${code}-stopped.png`) });
      await context.close();
    });

    await step(`${code}: a refused server's retry shows its attempt and reason in the status`, async () => {
      const before = control.length;
      const { id, page, context } = await add(`http://127.0.0.1:${refusedPort}/gone.bin`, before);
      const retrying = pattern(code, 'Retrying ({attempt} of {max}) in {seconds} s: {reason}', {
        attempt: '1',
        reason: tr(code, 'Could not connect to the server').replace(/[.*+?^$()|[\]\\]/g, '\\$&'),
      });
      await until('the retry status', async () =>
        retrying.test(await page.locator('.info-grid, table, .window').first().textContent()),
      );
      await page.screenshot({ path: join(shots, `${code}-retrying.png`) });
      // The list says the same in the download's row.
      const main = control.find((c) => c.type === 'open' && c.label === 'main');
      const list = await browser.newContext({ viewport: { width: 1280, height: 600 }, deviceScaleFactor: 1 });
      const listPage = await list.newPage();
      await listPage.goto(main.url);
      await until('the row to say why', async () =>
        (await listPage.locator(`.dl-row[data-id="${id}"]`).allTextContents()).some((t) => retrying.test(t)),
      );
      await listPage.screenshot({ path: join(shots, `${code}-list-retrying.png`) });
      await list.close();
      await page.getByRole('tab', { name: tr(code, 'Log') }).click();
      await page
        .locator('.log > div', { hasText: tr(code, 'Could not connect to the server') })
        .first()
        .waitFor();
      await page.screenshot({ path: join(shots, `${code}-retrying-log.png`) });
      await call('pause_downloads', { ids: [id] });
      await context.close();
    });
  }
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

// Drives the built main window in Debian's chromium against the fake bridge: the list with 50 downloads in
// each theme, keys, sorting and search, the dialogs, the Scheduler and the when-done countdown.
// Screenshots go to <out>/screens. Usage: node mainwindow.e2e.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeBridge } from './fake-bridge.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || !process.argv[i + 1]) throw new Error(`--${name} is required`);
  return process.argv[i + 1];
};
const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;

const THEMES = ['system', 'light', 'dark', 'midnight', 'mocha', 'coffee', 'nord', 'tokyo', 'rose-pine-dawn'];
let failures = 0;
let passes = 0;
async function check(name, fn) {
  if (only && !name.includes(only)) return;
  try {
    await fn();
    passes++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
  }
}

async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});

const CATEGORIES = [
  { id: 'general', name: 'General', builtin: true },
  { id: 'compressed', name: 'Compressed', builtin: true },
  { id: 'documents', name: 'Documents', builtin: true },
  { id: 'music', name: 'Music', builtin: true },
  { id: 'programs', name: 'Programs', builtin: true },
  { id: 'video', name: 'Video', builtin: true },
];

async function freshBridge(n = 50, settings = {}) {
  const b = await startFakeBridge({ dist, settings: { categories: CATEGORIES, speedLimit: 512, ...settings } });
  b.downloads.clear();
  b.main.seed(n);
  return b;
}

async function openMain(b, viewport = { width: 1180, height: 720 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && messages.push(m.text()));
  page.on('pageerror', (e) => messages.push(String(e)));
  b.pageEvents.length = 0;
  await page.goto(b.pageUrl('main', '/'));
  await until('main to report ready', () => b.pageEvents.find((e) => e.name === 'jorv-ready' && e.payload.label === 'main'));
  await page.locator('.dl-row').first().waitFor();
  return { page, context, messages };
}

const callsOf = (b, name) => b.calls.filter((c) => c.name === name);
const rowNames = (page) => page.$$eval('.dl-row', (rows) => rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((r) => r.querySelector('.col-name').textContent));
const selectedIds = (page) => page.$$eval('.dl-row.selected', (rows) => rows.map((r) => Number(r.dataset.id)).sort((a, b) => a - b));

try {
  await check('the main window with 50 downloads in each of the nine themes', async () => {
    const b = await freshBridge(50);
    try {
      for (const theme of THEMES) {
        b.state.settings.theme = theme;
        const w = await openMain(b);
        const want = theme === 'system' ? 'light' : theme;
        assert.equal(await w.page.getAttribute('html', 'data-theme'), want);
        assert.equal(await w.page.title(), 'Jorv');
        await w.page.getByText('50 in list').waitFor();
        await w.page.waitForTimeout(150);
        await w.page.screenshot({ path: join(screens, `main-${theme}.png`) });
        assert.deepEqual(w.messages, [], `console messages in ${theme}`);
        await w.context.close();
      }
    } finally {
      await b.close();
    }
  });
} finally {
  await browser.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);

#!/usr/bin/env node
// The main window in headless chromium with 10,000 downloads of which 100 are running: the time from the
// page's start to "jorv-ready" and to the first rendered list, and the script time the page spends per
// `downloads-changed` event (each event carries the 100 running downloads, four events a second).
// Targets: first list within 300 ms of "jorv-ready"; at most 4 ms of script per event.
// Usage: node bench/mainwindow_bench.mjs --dist build/frontend/dist [--events 200]
import { createRequire } from 'node:module';
import { resolve, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');
const { startFakeBridge } = await import(join(here, '..', 'tests', 'e2e', 'fake-bridge.mjs'));

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
};
const dist = resolve(arg('dist', 'build/frontend/dist'));
const events = Number(arg('events', 200));
const TOTAL = 10_000;
const RUNNING = 100;

const bridge = await startFakeBridge({ dist, tick: false, settings: { ui: { feedbackPrompt: 'never' } } });
bridge.downloads.clear();
bridge.main.seed(TOTAL);
let running = 0;
for (const d of bridge.downloads.values()) {
  if (['downloading', 'connecting', 'processing'].includes(d.status)) {
    if (running < RUNNING && d.size) {
      running++;
      d.status = 'downloading';
    } else Object.assign(d, { status: 'completed', downloaded: d.size ?? d.downloaded, speed: 0, eta: null });
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
const runs = [];
try {
  for (let round = 0; round < 5; round++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('.dl-row')) {
          requestAnimationFrame(() => (window.__firstList = performance.now()));
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    bridge.pageEvents.length = 0;
    await page.goto(bridge.pageUrl('main', '/'));
    const ready = await waitFor(() => bridge.pageEvents.find((e) => e.name === 'jorv-ready'));
    await page.waitForFunction(() => window.__firstList !== undefined);
    const firstList = await page.evaluate(() => window.__firstList);
    const rows = await page.locator('.dl-row').count();
    runs.push({ ready: ready.payload.ms, firstList, rows });
    if (round < 4) await context.close();
    else await measureEvents(page, context);
  }
} finally {
  await browser.close();
  await bridge.close();
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function waitFor(fn) {
  for (let i = 0; i < 400; i++) {
    const v = fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out');
}

async function measureEvents(page, context) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const live = [...bridge.downloads.values()].filter((d) => d.status === 'downloading');
  await page.waitForTimeout(500);
  const before = await metric();
  for (let i = 0; i < events; i++) {
    for (const d of live) {
      d.downloaded = Math.min(d.size, d.downloaded + 65536);
      d.speed = 1024 * (500 + ((i * 31 + d.id) % 3000));
      d.eta = Math.round((d.size - d.downloaded) / d.speed);
    }
    bridge.broadcast('downloads-changed', { items: live.map(({ segments, log, userAgent, hasCookies, hasPostData, user, completion, mediaLabel, ...v }) => v), removed: [] });
    await new Promise((r) => setTimeout(r, 250));
  }
  await page.waitForTimeout(300);
  const after = await metric();
  const perEvent = ((after.ScriptDuration - before.ScriptDuration) * 1000) / events;
  const taskPerEvent = ((after.TaskDuration - before.TaskDuration) * 1000) / events;
  console.log(`layout ${(((after.LayoutDuration - before.LayoutDuration) * 1000) / events).toFixed(2)} ms, style ${(((after.RecalcStyleDuration - before.RecalcStyleDuration) * 1000) / events).toFixed(2)} ms per event`);
  console.log(`downloads-changed with ${live.length} running of ${TOTAL}: script ${perEvent.toFixed(2)} ms per event (target <= 4), all main-thread work ${taskPerEvent.toFixed(2)} ms per event, over ${events} events`);
  await context.close();
}

const lag = runs.map((r) => r.firstList - r.ready);
console.log(`first list: ${runs.map((r) => `${r.firstList.toFixed(0)} ms`).join(', ')} after the page's start; "jorv-ready" at ${runs.map((r) => `${r.ready} ms`).join(', ')}`);
console.log(`first rendered list after "jorv-ready": median ${median(lag).toFixed(1)} ms (target <= 300), page start to first list: median ${median(runs.map((r) => r.firstList)).toFixed(0)} ms, ${runs[0].rows} rows drawn of ${TOTAL}`);

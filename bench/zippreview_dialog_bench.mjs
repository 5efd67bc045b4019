#!/usr/bin/env node
// The ZIP preview dialog in headless chromium: the time from the moment the page has the whole listing of a
// 100,000-entry archive (the zip_preview answer's last byte) to its first drawn rows (the first frame after
// the rows are in the page). The tests' fake bridge serves the main window and answers zip_preview with the
// listing; the dialog is opened from the row's menu as a user does, several times. Goal: first rows within
// 500 ms of the listing's arrival. With the tree's file nodes made when a folder opens and the answer decoded
// in chunks, under loads of 14-44 on 8 cores: medians of 385-1,172 ms (437 ms at 14), where the page that
// built the whole tree and read the answer with text() took 1,359-2,126 ms in the same runs (507-613 ms under
// a load of about 9). Most of what is left is reading, decoding and parsing the 11 MB answer.
// On a quiet machine (load 1.5): a median of 183 ms, the worst of 7 runs 296 ms.
// Usage: node bench/zippreview_dialog_bench.mjs --dist build/frontend/dist [--runs 7]
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadavg } from 'node:os';
import { arg, launchChromium } from '../tests/e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(arg('dist', 'build/frontend/dist'));
const runs = Number(arg('runs', 7));
const ENTRIES = 100_000;

/** A listing as the program answers it: 100 folders of 1,000 files each, with their folder entries. */
function listing() {
  const entries = [];
  const modified = Date.UTC(2026, 5, 1);
  for (let f = 0; f < 100; f++) {
    const folder = `folder${String(f).padStart(3, '0')}/`;
    entries.push({ name: folder, size: 0, compressedSize: 0, modified, isDir: true });
    for (let i = 0; i < 1000 - (f === 0 ? 100 : 0) && entries.length < ENTRIES; i++) {
      const size = 1000 + ((f * 1000 + i) % 50) * 97;
      entries.push({
        name: `${folder}file${String(f * 1000 + i).padStart(6, '0')}.txt`,
        size,
        compressedSize: Math.round(size * 0.4),
        modified: modified + i * 1000,
        isDir: false,
      });
    }
  }
  return { entries, totalSize: 123_456_789, comment: '' };
}

// Runs in the page before its own scripts: the zip_preview answer's arrival and the first frame with rows.
function watchPreview() {
  const original = window.fetch;
  window.__zip = [];
  window.fetch = async (...args) => {
    const res = await original(...args);
    if (!String(args[0]).includes('/ipc/zip_preview')) return res;
    await res.clone().arrayBuffer();
    const mark = { arrived: performance.now(), drawn: null };
    window.__zip.push(mark);
    const seen = () => document.querySelector('.zp-row');
    const drawn = () => requestAnimationFrame(() => setTimeout(() => (mark.drawn = performance.now()), 0));
    if (seen()) drawn();
    else {
      const watch = new MutationObserver(() => {
        if (!seen()) return;
        watch.disconnect();
        drawn();
      });
      watch.observe(document.body, { childList: true, subtree: true });
    }
    return res;
  };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const { startFakeBridge } = await import(join(here, '..', 'tests', 'e2e', 'fake-bridge.mjs'));
const answer = listing();
const bridge = await startFakeBridge({
  dist,
  tick: false,
  settings: { ui: { feedbackPrompt: 'never' } },
  commands: () => ({ zip_preview: () => answer }),
});
bridge.main.seed(10);
const browser = await launchChromium();
const times = [];
try {
  const page = await (await browser.newContext({ viewport: { width: 1100, height: 720 } })).newPage();
  await page.addInitScript(watchPreview);
  await page.goto(bridge.pageUrl('main', '/'));
  const row = page.locator('.dl-row', { has: page.locator('.col-name', { hasText: 'photos-2026.zip' }) });
  await row.waitFor();
  for (let i = 0; i < runs; i++) {
    await row.click({ button: 'right' });
    await page.getByText('Preview ZIP contents…', { exact: true }).click();
    await page.waitForFunction((n) => window.__zip.length > n && window.__zip[n].drawn !== null, i, {
      timeout: 60_000,
    });
    const mark = await page.evaluate((n) => window.__zip[n], i);
    times.push(mark.drawn - mark.arrived);
    await page.locator('.zp-dialog .dialog-close').click();
    await page.locator('.zp-dialog').waitFor({ state: 'detached' });
  }
} finally {
  await browser.close();
  await bridge.close();
}
console.log(
  `ZIP preview of ${ENTRIES.toLocaleString('en')} entries: listing's arrival to first drawn rows ` +
    `median ${median(times).toFixed(0)} ms, worst ${Math.max(...times).toFixed(0)} ms over ${runs} runs ` +
    `(goal 500 ms); load ${loadavg()[0].toFixed(1)}`,
);

#!/usr/bin/env node
// The main window in headless chromium with 10,000 downloads of which 100 are running: the time from the
// page's start to its first rendered list (what the user waits for once the window is there) and to
// "jorv-ready", and the script time the page spends per `downloads-changed` event. Goals: first list within
// 300 ms of the page's start, under load; at most 4 ms of script per event.
// Usage: node bench/mainwindow_bench.mjs --dist build/frontend/dist [--seconds 20] [--jorv build/bin/jorv]
// With --jorv the real program serves the page through its HTTP test bridge: 10,000 stored downloads of a
// file on a local nginx (records of about 900 bytes), 100 of them started. Without it the tests' fake bridge stands in and sends, four
// times a second, one event carrying the 100 running downloads.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, launchChromium, startNginx, tempHome } from '../tests/e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const dist = resolve(arg('dist', 'build/frontend/dist'));
const seconds = Number(arg('seconds', 20));
const jorvPath = arg('jorv', null);
const TOTAL = 10_000;
const RUNNING = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out');
    await sleep(25);
  }
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function fakeSetup() {
  const { startFakeBridge } = await import(join(here, '..', 'tests', 'e2e', 'fake-bridge.mjs'));
  const bridge = await startFakeBridge({ dist, tick: false, settings: { ui: { feedbackPrompt: 'never' } } });
  bridge.downloads.clear();
  bridge.main.seed(TOTAL);
  let running = 0;
  for (const d of bridge.downloads.values()) {
    if (!['downloading', 'connecting', 'processing'].includes(d.status)) continue;
    if (running < RUNNING && d.size) {
      running++;
      d.status = 'downloading';
    } else Object.assign(d, { status: 'completed', downloaded: d.size ?? d.downloaded, speed: 0, eta: null });
  }
  const live = [...bridge.downloads.values()].filter((d) => d.status === 'downloading');
  let timer = null;
  let i = 0;
  return {
    pageUrl: () => bridge.pageUrl('main', '/'),
    startTicks() {
      timer = setInterval(() => {
        i++;
        for (const d of live) {
          d.downloaded = Math.min(d.size, d.downloaded + 65536);
          d.speed = 1024 * (500 + ((i * 31 + d.id) % 3000));
          d.eta = Math.round((d.size - d.downloaded) / d.speed);
        }
        bridge.broadcast('downloads-changed', {
          items: live.map(
            ({ segments, log, userAgent, hasCookies, hasPostData, user, completion, mediaLabel, ...v }) => v,
          ),
          removed: [],
        });
      }, 250);
    },
    async close() {
      clearInterval(timer);
      await bridge.close();
    },
  };
}

async function realSetup() {
  const { tmp, home, env, dataDir } = tempHome('jorv-bench-');
  const saveDir = join(home, 'Downloads');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(saveDir, { recursive: true });
  const nginx = await startNginx(tmp, { files: { 'file.bin': Buffer.alloc(64 << 20, 7) }, rate: '32k' });
  const webPort = nginx.port;
  const rows = [];
  // About 900 bytes a record, as a download from a browser leaves it: where it was found, the browser's user
  // agent and cookies, the server's validators and the completion options.
  const page = (id) => `http://127.0.0.1:${webPort}/gallery/album-${id % 40}/index.html?view=grid&sort=date`;
  for (let id = 1; id <= TOTAL; id++) {
    const done = id > RUNNING;
    const record = {
      id,
      url: `http://127.0.0.1:${webPort}/file.bin?n=${id}&signature=${(id * 40503).toString(16).padStart(40, 'f')}`,
      fileName: `IMG_${String(20260000 + id)}_holiday_album_${id % 40}_original.bin`,
      saveDir,
      size: done ? 64 << 20 : null,
      downloaded: done ? 64 << 20 : 0,
      status: done ? 'completed' : 'stopped',
      resumable: true,
      maxConnections: 1,
      category: id % 5 ? 'general' : 'video',
      description: `Photo ${id} of album ${id % 40}, full size as uploaded`,
      referer: page(id),
      pageUrl: page(id),
      cookies: `sid=${(id * 92821).toString(36).padStart(26, 'q')}; theme=dark; lang=en-GB`,
      userAgent: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0',
      kind: 'http',
      mime: 'application/octet-stream',
      etag: `W/"${(id * 2246822519).toString(16)}"`,
      lastModified: 'Mon, 01 Dec 2025 08:00:00 GMT',
      addedAt: 1_765_000_000_000 + id * 60_000,
      lastTryAt: 1_765_000_000_000 + id * 60_000 + 2000,
      completedAt: done ? 1_765_000_000_000 + id * 60_000 + 4000 : null,
      completion: { showCompleteDialog: false, action: 'none', force: false },
    };
    rows.push(`INSERT INTO downloads VALUES (${id}, '${JSON.stringify(record).replace(/'/g, "''")}');`);
  }
  const sql = join(tmp, 'seed.sql');
  writeFileSync(
    sql,
    `CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);\nCREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\nBEGIN;\n${rows.join('\n')}\nCOMMIT;\n`,
  );
  execFileSync('sqlite3', [join(dataDir, 'jorv.db'), `.read ${sql}`]);
  const jorv = spawn(resolve(jorvPath), ['--headless', '--http-bridge', '127.0.0.1:0', '--pages', dist], {
    env,
    stdio: 'ignore',
  });
  const bridgeFile = join(dataDir, 'bridge.json');
  const { port, token } = await until(() => {
    if (!existsSync(bridgeFile)) return null;
    try {
      return JSON.parse(readFileSync(bridgeFile, 'utf8'));
    } catch {
      return null;
    }
  });
  const call = (name, args) =>
    new Promise((res, rej) => {
      const body = JSON.stringify(args);
      const req = request(
        {
          host: '127.0.0.1',
          port,
          method: 'POST',
          path: `/ipc/${name}`,
          headers: {
            'X-Jorv-Token': token,
            'X-Jorv-Label': 'main',
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
          },
        },
        (r) => {
          let text = '';
          r.on('data', (c) => (text += c));
          r.on('end', () => (r.statusCode === 200 ? res(JSON.parse(text)) : rej(new Error(text))));
        },
      );
      req.on('error', rej);
      req.end(body);
    });
  return {
    pageUrl: () => `http://127.0.0.1:${port}/?label=main&token=${token}#/`,
    async startTicks() {
      await call('start_downloads', { ids: Array.from({ length: RUNNING }, (_, i) => i + 1) });
    },
    async close() {
      jorv.kill('SIGTERM');
      await nginx.stop();
      await sleep(500);
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

const setup = jorvPath ? await realSetup() : await fakeSetup();
const browser = await launchChromium();
const runs = [];
try {
  for (let round = 0; round < 5; round++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    let readyMs = null;
    page.on('request', (r) => {
      if (r.url().includes('/event/jorv-ready')) readyMs = JSON.parse(r.postData() ?? '{}').ms;
    });
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('.dl-row')) {
          requestAnimationFrame(() => (window.__firstList = performance.now()));
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
      window.__events = { count: 0, items: 0 };
      const Source = window.EventSource;
      window.EventSource = class extends Source {
        constructor(...args) {
          super(...args);
          this.addEventListener('message', (e) => {
            if (!e.data.startsWith('{"name":"downloads-changed"')) return;
            window.__events.count++;
          });
        }
      };
    });
    await page.goto(setup.pageUrl());
    await page.waitForFunction(() => window.__firstList !== undefined, null, { timeout: 60000 });
    await until(() => readyMs !== null);
    const firstList = await page.evaluate(() => window.__firstList);
    runs.push({ ready: readyMs, firstList });
    if (round < 4) await context.close();
    else await measureEvents(page, context);
  }
} finally {
  await browser.close();
  await setup.close();
}

async function measureEvents(page, context) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await setup.startTicks();
  await sleep(3000);
  const before = await metric();
  const n0 = await page.evaluate(() => window.__events.count);
  await sleep(seconds * 1000);
  const after = await metric();
  const n = (await page.evaluate(() => window.__events.count)) - n0;
  const per = (key) => (((after[key] - before[key]) * 1000) / Math.max(1, n)).toFixed(2);
  console.log(`downloads-changed: ${n} events in ${seconds} s with ${RUNNING} running of ${TOTAL}`);
  console.log(
    `per event: script ${per('ScriptDuration')} ms (goal <= 4 ms), layout ${per('LayoutDuration')} ms, style ${per('RecalcStyleDuration')} ms, all main-thread work ${per('TaskDuration')} ms`,
  );
  await context.close();
}

console.log(
  `load average ${loadavg()[0].toFixed(2)}; "jorv-ready" at ${runs.map((r) => `${r.ready} ms`).join(', ')}; first list at ${runs.map((r) => `${r.firstList.toFixed(0)} ms`).join(', ')} after the page's start`,
);
console.log(
  `page start to first rendered list: median ${median(runs.map((r) => r.firstList)).toFixed(0)} ms (goal <= 300 ms)`,
);

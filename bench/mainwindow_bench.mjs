#!/usr/bin/env node
// The main window in headless chromium with 1,000, 10,000, 50,000 and 100,000 downloads of which 100 are
// running: the time from the page's start to its first rendered list (what the user waits for once the
// window is there) and to "jorv-ready", and the main-thread work the page does per `downloads-changed`
// event: its own functions, taken from a CPU profile of the page (samples in the page's own scripts, and
// the garbage collection they cause), plus style and layout, once the whole list is in. Goals are ratios to the 1,000 rows' figures of the
// same run, so that the machine's load does not decide them: per event at most 1.25x at 10,000 rows and 1.5x at
// 100,000; the first list at 10,000 rows (two CPUs busy) at most 3x the first list at 1,000.
// Usage: node bench/mainwindow_bench.mjs --dist build/frontend/dist [--seconds 20] [--rows 1000,10000,...]
//        [--jorv build/bin/jorv] [--busy 2]
// --busy: how many CPUs other work keeps busy while the page loads (not while the events are measured).
// With --jorv the real program serves the page through its HTTP test bridge: stored downloads of a file on a
// local nginx (records of about 900 bytes), 100 of them started. Without it the tests' fake bridge stands in
// and sends, four times a second, one event carrying the 100 running downloads.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { arg, launchChromium, startNginx, tempHome } from '../tests/e2e/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const dist = resolve(arg('dist', 'build/frontend/dist'));
const seconds = Number(arg('seconds', 20));
const jorvPath = arg('jorv', null);
// The reference every goal is a ratio to: measured first, in every run.
const REFERENCE = 1000;
const SIZES = [
  ...new Set([
    REFERENCE,
    ...String(arg('rows', '1000,10000,50000,100000'))
      .split(',')
      .map((n) => Number(n))
      .filter((n) => n > 0),
  ]),
];
const RUNNING = 100;
const BUSY = Math.max(0, Number(arg('busy', 2)) || 0);
// Per-event goals by list size: the most the page's own work, style and layout may be against the reference's.
const EVENT_GOALS = new Map([
  [10_000, 1.25],
  [100_000, 1.5],
]);
const FIRST_LIST_GOAL = { rows: 10_000, ratio: 3 };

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
// Other work on the machine: each worker keeps one CPU busy until it is stopped.
function busyCpus(n) {
  const workers = Array.from({ length: n }, () => new Worker('for (;;);', { eval: true }));
  return () => Promise.all(workers.map((w) => w.terminate()));
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function fakeSetup(TOTAL) {
  const { info, startFakeBridge } = await import(join(here, '..', 'tests', 'e2e', 'fake-bridge.mjs'));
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
          items: live.map(info),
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

async function realSetup(TOTAL) {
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

async function runSize(browser, total) {
  const setup = jorvPath ? await realSetup(total) : await fakeSetup(total);
  const runs = [];
  let events = null;
  let idle = busyCpus(BUSY);
  try {
    for (let round = 0; round < 5; round++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      let readyMs = null;
      page.on('request', (r) => {
        if (r.url().includes('/event/jorv-ready')) readyMs = JSON.parse(r.postData() ?? '{}').ms;
      });
      // The list's last stretch: the events are measured once the whole list is in, not while it loads.
      let listIn = false;
      page.on('response', async (r) => {
        if (!r.url().includes('/ipc/list_downloads_page')) return;
        const answer = await r.json().catch(() => null);
        if (answer && answer.more === false) listIn = true;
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
      await page.waitForFunction(() => window.__firstList !== undefined, null, { timeout: 120000 });
      await until(() => readyMs !== null, 120000);
      const firstList = await page.evaluate(() => window.__firstList);
      runs.push({ ready: readyMs, firstList });
      if (round < 4) {
        await context.close();
        continue;
      }
      await idle();
      idle = async () => {};
      await until(() => listIn, 120000);
      events = await measureEvents(setup, page, context, total);
    }
  } finally {
    await idle();
    await setup.close();
  }
  return { total, runs, events };
}

// Self time of the profile's samples by where they ran: the page's own scripts (served from `origin`),
// the garbage collector, and everything else (the browser's own code, idle).
function profileSplit(profile, origin) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  let own = 0;
  let gc = 0;
  const functions = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    if (!node) continue;
    const { url, functionName } = node.callFrame;
    if (url && url.startsWith(origin)) {
      own += dt;
      const name = `${functionName || '(anonymous)'} ${url.slice(origin.length)}:${node.callFrame.lineNumber + 1}`;
      functions.set(name, (functions.get(name) ?? 0) + dt);
    } else if (functionName === '(garbage collector)') gc += dt;
  }
  const top = [...functions].sort((a, b) => b[1] - a[1]).slice(0, 8);
  return { own, gc, top };
}

async function measureEvents(setup, page, context, total) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  const metric = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await setup.startTicks();
  await sleep(3000);
  const before = await metric();
  const n0 = await page.evaluate(() => window.__events.count);
  await cdp.send('Profiler.start');
  await sleep(seconds * 1000);
  const { profile } = await cdp.send('Profiler.stop');
  const after = await metric();
  const n = (await page.evaluate(() => window.__events.count)) - n0;
  const per = (ms) => ms / Math.max(1, n);
  const delta = (key) => (after[key] - before[key]) * 1000;
  const origin = new URL(page.url()).origin;
  const { own, gc, top } = profileSplit(profile, origin);
  if (arg('top', null))
    for (const [name, ms] of top)
      console.log(`  ${total} rows: ${(ms / Math.max(1, n)).toFixed(2)} ms/event in ${name}`);
  const layout = delta('LayoutDuration') + delta('RecalcStyleDuration');
  await context.close();
  return {
    n,
    own: per(own),
    gc: per(gc),
    layout: per(layout),
    work: per(own + gc + layout),
    script: per(delta('ScriptDuration')),
    task: per(delta('TaskDuration')),
  };
}

const browser = await launchChromium();
const results = [];
try {
  for (const total of SIZES) results.push(await runSize(browser, total));
} finally {
  await browser.close();
}

const f = (x) => x.toFixed(2);
console.log(
  `load average ${loadavg()[0].toFixed(2)}; ${RUNNING} downloads running; ${jorvPath ? 'the real program' : 'the fake bridge'}; ${BUSY} CPUs kept busy while the page loads`,
);
console.log(
  'rows     events  own ms  gc ms  style+layout ms  work/event ms  goal   script(metric) ms  task ms  first list ms  goal',
);
for (const { total, runs, events: e } of results) {
  const goal = EVENT_GOALS.get(total);
  const first = median(runs.map((r) => r.firstList));
  const firstGoal = total === FIRST_LIST_GOAL.rows ? `<=${FIRST_LIST_GOAL.ratio}x` : '-';
  console.log(
    [
      String(total).padEnd(8),
      String(e.n).padEnd(7),
      f(e.own).padEnd(7),
      f(e.gc).padEnd(6),
      f(e.layout).padEnd(16),
      f(e.work).padEnd(14),
      (goal ? `<=${goal}x` : '-').padEnd(6),
      f(e.script).padEnd(18),
      f(e.task).padEnd(8),
      first.toFixed(0).padEnd(14),
      firstGoal,
    ].join(' '),
  );
}
const verdict = (met) => (met ? 'met' : 'missed');
const reference = results.find((r) => r.total === REFERENCE);
const referenceFirst = median(reference.runs.map((r) => r.firstList));
for (const { total, runs, events: e } of results) {
  const goal = EVENT_GOALS.get(total);
  if (goal) {
    const ratio = e.work / reference.events.work;
    console.log(
      `goal: per event at ${total} rows <= ${goal}x the ${REFERENCE} rows' figure: ${f(ratio)}x (${f(e.work)} ms against ${f(reference.events.work)} ms) ${verdict(ratio <= goal)}`,
    );
  }
  if (total === FIRST_LIST_GOAL.rows) {
    const first = median(runs.map((r) => r.firstList));
    const ratio = first / referenceFirst;
    console.log(
      `goal: first list at ${total} rows <= ${FIRST_LIST_GOAL.ratio}x the ${REFERENCE} rows' first list: ${f(ratio)}x (${first.toFixed(0)} ms against ${referenceFirst.toFixed(0)} ms) ${verdict(ratio <= FIRST_LIST_GOAL.ratio)}; "jorv-ready" at ${runs.map((r) => `${r.ready} ms`).join(', ')}`,
    );
  }
}

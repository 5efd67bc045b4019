#!/usr/bin/env node
// Start-up of the whole program with stored downloads: what a user waits for, from the exec of `jorv` to the
// main page's "jorv-ready" (its list drawn), read from the program's log line "startup: page ready" (its own
// time stamp against the wall clock taken at exec), whether or not the page made it before the window's 3-s
// reveal. Also the page's own share (its start to ready, from the line's payload), the program's own steps
// from its log, and its resident memory once the page is up.
// Goals: with the window, 0.5 s at 10,000 downloads and 0.6 s at 50,000; headless, 1.0 s up to 50,000. Each
// start is also given as a ratio to an empty list's start measured first in the same run, which the machine's
// load does not decide: at most 1.1x at 10,000 downloads and 1.25x at 50,000.
// Headless: the program behind its test bridge and the main page in Debian's chromium, started together with the
// program as a window would be. With --desktop the program opens its real window (GTK, WebKitGTK): run it inside
// a display session,
//   tests/support/desktop-session --display -- node bench/startup_bench.mjs --desktop
// --downloads takes a list (default 10000,50000 with the window, 50000 without); --jorv takes two programs,
// A,B, to compare a build with another in the same run: their runs alternate on the same stored list, and
// the ratio of their medians is printed.
// Measured with the window (A B A B pairs of five runs, load average 21-24 on 13 CPUs): while the list loaded
// the main loop stood still, and the window's web processes with it; with the loop running beside the load,
// 10,000 downloads went 1,282 / 1,265 ms -> 1,155 / 1,086 ms (0.90x, 0.86x) and 50,000 downloads, whose
// load is then the longer path, 1,348 / 1,429 / 1,471 / 1,492 ms -> 1,355 / 1,392 / 1,316 / 1,461 ms (0.98x).
// Of every start 50-80 ms is the dynamic loader binding WebKit's and GTK's libraries (about 190 of them)
// before main: a program linking WebKitGTK and doing nothing else takes 50 ms to start and end.
// Usage: node bench/startup_bench.mjs --jorv build/bin/jorv[,OTHER] [--desktop] [--pages DIR] [--runs 5]
//        [--downloads 10000,50000]
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { loadavg } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { arg, launchChromium, tempHome } from '../tests/e2e/support.mjs';

const desktop = process.argv.includes('--desktop');
const programs = arg('jorv', 'build/bin/jorv')
  .split(',')
  .map((p) => resolve(p));
const pages = arg('pages', null);
const runs = Number(arg('runs', 5));
// An empty list's start comes first: the reference of the ratio goals.
const sizes = [
  ...new Set([
    0,
    ...String(arg('downloads', desktop ? '10000,50000' : '50000'))
      .split(',')
      .map(Number),
  ]),
];

const { tmp, home, env, dataDir } = tempHome('jorv-startup-', { JORV_LOG: 'debug' });
// A real window needs the display session's own runtime folder.
if (desktop) {
  if (process.env.XDG_RUNTIME_DIR) env.XDG_RUNTIME_DIR = process.env.XDG_RUNTIME_DIR;
  else delete env.XDG_RUNTIME_DIR;
}

// The most a start with `total` stored downloads may take against an empty list's, or null where none is set.
function ratioGoalOf(total) {
  if (total === 0) return null;
  if (total <= 10_000) return 1.1;
  return total <= 50_000 ? 1.25 : null;
}

// The goal of a start with `total` stored downloads, in ms, or null where none is set.
function goalOf(total) {
  if (!desktop) return total <= 50_000 ? 1000 : null;
  if (total <= 10_000) return 500;
  return total <= 50_000 ? 600 : null;
}

// The stored downloads, written as the engine keeps them, in one transaction: each about 900 bytes of JSON, as a
// download from a browser leaves it (the address with its token, the page it came from, the browser's user agent
// and cookies, the server's validators, the completion options).
const storedRecord = (id) => {
  const done = id % 3 !== 0;
  const size = 1_000_000 + id * 37;
  const host = `cdn${id % 7}.files.example.test`;
  const page = `https://www.example.test/projects/project-${id % 50}/releases/`;
  return {
    id,
    url: `https://${host}/releases/2026/${id % 50}/package-${id}-linux-x86_64.tar.gz?token=${(id * 7919).toString(16).padStart(20, 'a')}&expires=1767225600`,
    fileName: `package-${id}-linux-x86_64.tar.gz`,
    saveDir: join(home, 'Downloads', 'Compressed'),
    size,
    downloaded: done ? size : Math.floor(size / 3),
    status: done ? 'completed' : 'stopped',
    resumable: true,
    maxConnections: 8,
    category: 'compressed',
    description: `Release ${id} of project ${id % 50} for 64-bit Linux`,
    referer: page,
    cookies: `session=${(id * 104729).toString(36).padStart(24, 'x')}; consent=yes; region=eu-west`,
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
    kind: 'http',
    mime: 'application/gzip',
    etag: `"${(id * 2654435761).toString(16)}-${size.toString(16)}"`,
    lastModified: 'Tue, 02 Dec 2025 10:15:00 GMT',
    addedAt: 1_760_000_000_000 + id * 1000,
    lastTryAt: 1_760_000_000_000 + id * 1000 + 5000,
    completedAt: done ? 1_760_000_000_000 + id * 1000 + 9000 : null,
    completion: { showCompleteDialog: true, action: 'none', force: false },
  };
};
// A fresh data folder holding `total` of them; the mean size of a record's JSON.
function seed(total) {
  rmSync(dataDir, { recursive: true, force: true });
  mkdirSync(dataDir, { recursive: true });
  const rows = [];
  let recordBytes = 0;
  for (let id = 1; id <= total; id++) {
    const text = JSON.stringify(storedRecord(id));
    recordBytes += text.length;
    rows.push(`(${id},'${text.replace(/'/g, "''")}')`);
  }
  const sql = `PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);
BEGIN; ${rows.length ? `INSERT INTO downloads VALUES ${rows.join(',')};` : ''} COMMIT;`;
  writeFileSync(join(tmp, 'seed.sql'), sql);
  execFileSync('sqlite3', [join(dataDir, 'jorv.db'), `.read ${join(tmp, 'seed.sql')}`]);
  return total ? Math.round(recordBytes / total) : 0;
}

const browser = desktop ? null : await launchChromium();

function follow(port, token, onMessage) {
  const req = get({ host: '127.0.0.1', port, path: '/control', headers: { 'X-Jorv-Token': token } }, (res) => {
    res.setEncoding('utf8');
    let buf = '';
    res.on('data', (c) => {
      buf += c;
      for (let i; (i = buf.indexOf('\n\n')) >= 0;) {
        const msg = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const line = msg.split('\n').find((l) => l.startsWith('data: '));
        if (line) onMessage(JSON.parse(line.slice(6)));
      }
    });
  });
  req.on('error', () => {});
  return req;
}

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const logFile = join(dataDir, 'logs', 'jorv.log');
// "2026-12-17 22:47:35.169 debug [windows] startup: page ready {"label":"main","ms":812} at 2527 ms": the time
// stamp is the wall clock's, local time, to the millisecond.
const readyLine = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3}) \S+ \[\w+\] startup: page ready (\{.*\}) at \d+ ms$/m;
// The program's own steps: "startup: main window created at 75 ms" counts from the program's start, "startup:
// database open after 21 ms" from the engine's.
const stepLine = /\] startup: ([a-z ]+? (?:at|after)) (\d+) ms$/;

// The main page's ready line of this run: its wall-clock time and the page's own milliseconds.
async function pageReady(timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const text = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
    for (const line of text.split('\n')) {
      const m = readyLine.exec(line);
      if (!m) continue;
      const payload = JSON.parse(m[3]);
      if (payload.label === 'main') return { at: new Date(`${m[1]}T${m[2]}`).getTime(), page: payload.ms };
    }
    if (Date.now() > end) throw new Error('the main page did not report ready');
    await sleep(10);
  }
}

// The steps the log gives up to the page's ready, each with its milliseconds.
function steps() {
  const out = new Map();
  for (const line of readFileSync(logFile, 'utf8').split('\n')) {
    const m = stepLine.exec(line);
    if (m && !out.has(m[1])) out.set(m[1], Number(m[2]));
    if (line.includes('startup: page ready')) break;
  }
  return out;
}

// One start of `program`, to its main page's ready, then its end.
async function startOnce(program) {
  rmSync(logFile, { force: true });
  rmSync(join(dataDir, 'bridge.json'), { force: true });
  const args = desktop ? [] : ['--headless', '--http-bridge', '127.0.0.1:0'];
  if (pages) args.push('--pages', resolve(pages));
  const context = desktop ? null : await browser.newContext();
  const page = context ? await context.newPage() : null;
  const exec = Date.now();
  const jorv = spawn(program, args, { env, stdio: 'ignore' });
  let req = null;
  if (!desktop) {
    // The browser plays the window: it opens the page the program asks for.
    const bridgeFile = join(dataDir, 'bridge.json');
    let bridge = null;
    while (!bridge) {
      if (existsSync(bridgeFile)) {
        try {
          bridge = JSON.parse(readFileSync(bridgeFile, 'utf8'));
        } catch {}
      }
      if (!bridge) await sleep(2);
    }
    req = follow(bridge.port, bridge.token, (m) => {
      if (m.type === 'open' && m.label === 'main') page.goto(m.url).catch(() => {});
    });
  }
  const ready = await pageReady();
  req?.destroy();
  const run = { time: ready.at - exec, page: ready.page, rss: rssKiB(jorv.pid), steps: steps() };
  if (context) await context.close();
  await new Promise((r) => {
    jorv.on('exit', r);
    jorv.kill('SIGTERM');
  });
  return run;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// With two programs, A and B in the order given.
const label = (i) => (programs.length > 1 ? `${'AB'[i]} ` : '');
const name = (i) => `${label(i)}${programs.length > 1 ? `(${programs[i]})` : basename(programs[i])}`;

function report(i, list, total) {
  const goal = goalOf(total);
  const figure = median(list.map((r) => r.time));
  console.log(
    `  ${name(i)}: exec to main page ready: median ${figure.toFixed(0)} ms` +
      (goal ? `, goal <= ${goal} ms: ${figure <= goal ? 'met' : 'missed'}` : '') +
      ` (runs: ${list.map((r) => r.time.toFixed(0)).join(', ')})`,
  );
  console.log(`    of it the page's own share, its start to ready: median ${median(list.map((r) => r.page))} ms`);
  const names = [...list[0].steps.keys()];
  const shown = names.map((n) => `${n} ${median(list.map((r) => r.steps.get(n) ?? NaN))}`);
  console.log(`    the program's steps (median ms): ${shown.join('; ')}`);
  console.log(
    `    resident memory of jorv then (${desktop ? "WebKit's web process not counted" : 'the browser not counted'}): median ${(median(list.map((r) => r.rss)) / 1024).toFixed(1)} MiB`,
  );
  return figure;
}

const summary = [];
for (const total of sizes) {
  const recordBytes = seed(total);
  const results = programs.map(() => []);
  const loadBefore = loadavg()[0];
  for (let run = 0; run < runs; run++) {
    // A B, then B A: neither program always goes first after the other's caches.
    const order = programs.map((_, i) => i);
    if (run % 2) order.reverse();
    for (const i of order) results[i].push(await startOnce(programs[i]));
  }
  console.log(
    `jorv${desktop ? ' (GTK window)' : ' --headless'}, ${total} stored downloads of ${recordBytes} bytes, ${runs} runs; load average ${loadBefore.toFixed(2)} before, ${loadavg()[0].toFixed(2)} after`,
  );
  const figures = programs.map((_, i) => report(i, results[i], total));
  if (figures.length > 1) console.log(`  ratio of medians, B to A: ${(figures[1] / figures[0]).toFixed(2)}x`);
  summary.push({ total, goal: goalOf(total), figures });
}
await browser?.close();
// WebKit's processes may still be writing their caches for a moment after the program ends.
rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

console.log(`goal and figure, exec to main page ready${desktop ? ' (GTK window)' : ' (headless)'}:`);
for (const { total, goal, figures } of summary)
  console.log(
    `  ${String(total).padStart(7)} downloads: goal ${goal ? `<= ${goal} ms` : 'none'}; ${figures.map((f, i) => `${label(i)}${f.toFixed(0)} ms`).join(', ')}`,
  );
const empty = summary.find((s) => s.total === 0);
console.log(`goal and figure, the start as a ratio to an empty list's start in this run:`);
for (const { total, figures } of summary) {
  const goal = ratioGoalOf(total);
  if (!goal) continue;
  const ratios = figures.map((f, i) => f / empty.figures[i]);
  console.log(
    `  ${String(total).padStart(7)} downloads: goal <= ${goal}x; ${ratios.map((r, i) => `${label(i)}${r.toFixed(2)}x ${r <= goal ? 'met' : 'missed'}`).join(', ')}`,
  );
}

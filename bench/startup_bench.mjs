#!/usr/bin/env node
// Start-up of the whole program with 10,000 stored downloads: the time from starting `jorv` to the main
// window's "jorv-ready" (the moment the program reveals the window), and the program's resident memory
// once the page is up. Headless: the program behind its test bridge and the main page in Debian's
// chromium, started together with the program as a window would be. Target: at most 1.5 s.
// With --desktop the program opens its real window (GTK, WebKitGTK): run it inside a display session,
//   tests/support/desktop-session --display -- node bench/startup_bench.mjs --desktop
// and the time is the one the program logs when the main page reports ready ("startup: window main ready").
// Usage: node bench/startup_bench.mjs --jorv build/bin/jorv [--desktop] [--pages DIR] [--runs 5] [--downloads 10000]
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { join, resolve } from 'node:path';
import { arg, launchChromium, tempHome } from '../tests/e2e/support.mjs';


const jorvPath = resolve(arg('jorv', 'build/bin/jorv'));
const pages = arg('pages', null);
const runs = Number(arg('runs', 5));
const total = Number(arg('downloads', 10_000));
const desktop = process.argv.includes('--desktop');

const { tmp, home, env, dataDir } = tempHome('jorv-startup-', { JORV_LOG: 'debug' });
// A real window needs the display session's own runtime folder.
if (desktop) {
  if (process.env.XDG_RUNTIME_DIR) env.XDG_RUNTIME_DIR = process.env.XDG_RUNTIME_DIR;
  else delete env.XDG_RUNTIME_DIR;
}
mkdirSync(dataDir, { recursive: true });

// The stored downloads, written as the engine keeps them, in one transaction.
const rows = [];
for (let id = 1; id <= total; id++) {
  const done = id % 3 !== 0;
  const size = 1_000_000 + id * 37;
  const rec = {
    id, url: `https://files.example.test/dir${id % 50}/file-${id}.bin`, fileName: `file-${id}.bin`,
    saveDir: join(home, 'Downloads'), size, downloaded: done ? size : Math.floor(size / 3),
    status: done ? 'completed' : 'stopped', addedAt: 1_760_000_000_000 + id * 1000,
  };
  rows.push(`(${id},'${JSON.stringify(rec).replace(/'/g, "''")}')`);
}
const sql = `CREATE TABLE IF NOT EXISTS downloads (id INTEGER PRIMARY KEY, data TEXT NOT NULL);
BEGIN; INSERT INTO downloads VALUES ${rows.join(',')}; COMMIT;`;
writeFileSync(join(tmp, 'seed.sql'), sql);
execFileSync('sqlite3', [join(dataDir, 'jorv.db'), `.read ${join(tmp, 'seed.sql')}`]);

const browser = await launchChromium();

function follow(port, token, onMessage) {
  const req = get({ host: '127.0.0.1', port, path: '/control', headers: { 'X-Jorv-Token': token } }, (res) => {
    res.setEncoding('utf8');
    let buf = '';
    res.on('data', (c) => {
      buf += c;
      for (let i; (i = buf.indexOf('\n\n')) >= 0; ) {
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

const times = [];
const rss = [];
const logFile = join(dataDir, 'logs', 'jorv.log');
for (let run = 0; desktop && run < runs; run++) {
  rmSync(logFile, { force: true });
  const args = [];
  if (pages) args.push('--pages', resolve(pages));
  const jorv = spawn(jorvPath, args, { env, stdio: 'ignore' });
  // The log is written out when the program ends: give the window time, then quit and read it.
  await new Promise((r) => setTimeout(r, 6000));
  const kib = rssKiB(jorv.pid);
  await new Promise((r) => {
    jorv.on('exit', r);
    jorv.kill('SIGTERM');
  });
  const m = /startup: window main ready, shown at (\d+) ms/.exec(existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  if (!m) throw new Error('the main window did not report ready');
  times.push(Number(m[1]));
  rss.push(kib);
}
for (let run = 0; !desktop && run < runs; run++) {
  const args = ['--headless', '--http-bridge', '127.0.0.1:0'];
  if (pages) args.push('--pages', resolve(pages));
  const context = await browser.newContext();
  const page = await context.newPage();
  const t0 = performance.now();
  const jorv = spawn(jorvPath, args, { env, stdio: 'ignore' });
  const bridgeFile = join(dataDir, 'bridge.json');
  let bridge = null;
  while (!bridge) {
    if (existsSync(bridgeFile)) {
      try {
        bridge = JSON.parse(readFileSync(bridgeFile, 'utf8'));
      } catch {}
    }
    if (!bridge) await new Promise((r) => setTimeout(r, 2));
  }
  const shown = await new Promise((res) => {
    const req = follow(bridge.port, bridge.token, (m) => {
      if (m.type === 'open' && m.label === 'main') page.goto(m.url).catch(() => {});
      if (m.type === 'show' && m.label === 'main') {
        req.destroy();
        res(performance.now() - t0);
      }
    });
  });
  await page.waitForLoadState('load');
  times.push(shown);
  rss.push(rssKiB(jorv.pid));
  await context.close();
  await new Promise((r) => {
    jorv.on('exit', r);
    jorv.kill('SIGTERM');
  });
}
await browser.close();
rmSync(tmp, { recursive: true, force: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`jorv${desktop ? ' (GTK window)' : ' --headless'}, ${total} stored downloads, ${runs} runs`);
console.log(`  start to main "jorv-ready": median ${median(times).toFixed(0)} ms (runs: ${times.map((t) => t.toFixed(0)).join(', ')}); target 1500 ms`);
console.log(`  resident memory of jorv after it (${desktop ? "WebKit's web process not counted" : 'the browser not counted'}): median ${(median(rss) / 1024).toFixed(1)} MiB`);

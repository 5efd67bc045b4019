// What the browser tests share: their arguments and checks, waiting for a condition, a free loopback port, a
// throw-away home with its XDG folders, Debian's chromium, nginx on 127.0.0.1, and the real program behind its
// HTTP test bridge with its control stream and command calls.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { get, request } from 'node:http';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

/** The value after `--name` on the command line; without `fallback` the option is required. */
export function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && process.argv[i + 1]) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`--${name} is required`);
}

/**
 * Named checks that report and count instead of stopping the script. `only` runs the checks whose name holds
 * it; `stopAfterFailure` skips the rest once one fails, for scripts whose steps build on each other.
 */
export function checks({ only = null, stopAfterFailure = false } = {}) {
  const tally = {
    passes: 0,
    failures: 0,
    async check(name, fn) {
      if (only && !name.includes(only)) return;
      if (stopAfterFailure && tally.failures) {
        console.log(`skip ${name}`);
        return;
      }
      try {
        await fn();
        tally.passes++;
        console.log(`ok   ${name}`);
      } catch (err) {
        tally.failures++;
        console.log(`FAIL ${name}\n${err?.stack ?? err}`);
      }
    },
    finish() {
      console.log(`${tally.passes} passed, ${tally.failures} failed`);
      process.exit(tally.failures ? 1 : 0);
    },
  };
  return tally;
}

export async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const freePort = () =>
  new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });

const accepts = (port) =>
  new Promise((res) => {
    const sock = connect(port, '127.0.0.1', () => (sock.destroy(), res(true)));
    sock.on('error', () => res(false));
  });

/** Resolves once something accepts connections on the loopback port. */
export const listening = (port, what = `port ${port}`) => until(`${what} to listen`, () => accepts(port));

/** A temporary HOME with the XDG folders a fresh account has; `extra` joins the environment. */
export function tempHome(prefix, extra = {}) {
  const tmp = mkdtempSync(join(tmpdir(), prefix));
  const home = join(tmp, 'home');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_RUNTIME_DIR: join(tmp, 'run'),
    ...extra,
  };
  for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR]) mkdirSync(d, { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { tmp, home, env, dataDir: join(env.XDG_DATA_HOME, 'com.jorv.app') };
}

/** Debian's chromium, never a downloaded browser. */
export const launchChromium = () =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });

/**
 * nginx on a free loopback port serving `files` (path → contents) from `dir`/site. `rate` limits every answer;
 * `server` adds directives (locations) to the server block. Resolves once it accepts connections.
 */
export async function startNginx(dir, { files = {}, rate = null, server = '' } = {}) {
  const site = join(dir, 'site');
  const web = join(dir, 'nginx');
  mkdirSync(site, { recursive: true });
  mkdirSync(web, { recursive: true });
  for (const [name, data] of Object.entries(files)) {
    mkdirSync(dirname(join(site, name)), { recursive: true });
    writeFileSync(join(site, name), data);
  }
  const port = await freePort();
  writeFileSync(
    join(web, 'nginx.conf'),
    `daemon off;
master_process off;
worker_processes 1;
pid ${web}/nginx.pid;
error_log ${web}/error.log warn;
events { worker_connections 128; }
http {
  access_log off;
  client_body_temp_path ${web}/body; proxy_temp_path ${web}/proxy; fastcgi_temp_path ${web}/fastcgi;
  uwsgi_temp_path ${web}/uwsgi; scgi_temp_path ${web}/scgi;
  types { text/html html; application/zip zip; application/pdf pdf; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${site};
    ${rate ? `limit_rate ${rate};` : ''}
    ${server}
  }
}
`,
  );
  const proc = spawn('nginx', ['-p', `${web}/`, '-c', join(web, 'nginx.conf'), '-e', join(web, 'error.log')], { stdio: 'ignore' });
  let exited = false;
  proc.on('exit', () => (exited = true));
  await until('nginx to listen', async () => {
    if (exited) throw new Error(`nginx ended early: ${readFileSync(join(web, 'error.log'), 'utf8')}`);
    return accepts(port);
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    site,
    url: (path) => `${base}/${path}`,
    stop: () => {
      if (exited) return Promise.resolve();
      return new Promise((r) => {
        proc.on('exit', r);
        proc.kill('SIGTERM');
      });
    },
  };
}

/** One request to a loopback server; resolves with the status and the text of the answer. */
export function httpRequest(port, method, path, headers = {}, payload) {
  return new Promise((res, rej) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers }, (r) => {
      let text = '';
      r.setEncoding('utf8');
      r.on('data', (c) => (text += c));
      r.on('end', () => res({ status: r.statusCode, text }));
    });
    req.on('error', rej);
    if (payload !== undefined) req.setHeader('Content-Length', Buffer.byteLength(payload));
    req.end(payload);
  });
}

/** Follows a server-sent event stream; `events` fills with each message's parsed data. */
export function followEvents(port, path, headers = {}) {
  const events = [];
  const req = get({ host: '127.0.0.1', port, path, headers }, (res) => {
    res.setEncoding('utf8');
    let buf = '';
    res.on('data', (chunk) => {
      buf += chunk;
      for (let i; (i = buf.indexOf('\n\n')) >= 0; ) {
        const msg = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const data = msg.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
        if (data) events.push(JSON.parse(data));
      }
    });
  });
  req.on('error', () => {});
  return { events, close: () => req.destroy() };
}

/**
 * `jorv --headless --http-bridge 127.0.0.1:0` with `args` on the home from tempHome. Resolves once its
 * bridge.json names the port, following /control (`control` holds what the desktop would be told).
 */
export async function startJorv(jorvPath, { env, dataDir, args = [], stdio = ['ignore', 'inherit', 'inherit'] }) {
  const proc = spawn(jorvPath, ['--headless', '--http-bridge', '127.0.0.1:0', ...args], { env, stdio });
  const j = { proc, exit: null, bridgeFile: join(dataDir, 'bridge.json') };
  proc.on('exit', (code, signal) => (j.exit = { code, signal }));
  proc.on('error', (err) => (j.exit = { error: err.message }));
  const { port, token } = await until('bridge.json', () => {
    if (j.exit) throw new Error(`jorv ended early: ${JSON.stringify(j.exit)}`);
    if (!existsSync(j.bridgeFile)) return null;
    try {
      return JSON.parse(readFileSync(j.bridgeFile, 'utf8'));
    } catch {
      return null;
    }
  });
  const control = followEvents(port, '/control', { 'X-Jorv-Token': token });
  Object.assign(j, {
    port,
    token,
    origin: `http://127.0.0.1:${port}`,
    control: control.events,
    request: (method, path, headers, payload) => httpRequest(port, method, path, headers, payload),
    /** A command as a window sends it; rejects with an Error holding the program's error text. */
    async call(name, args = {}, label = 'main') {
      const r = await httpRequest(port, 'POST', `/ipc/${name}`, { 'X-Jorv-Token': token, 'X-Jorv-Label': label, 'Content-Type': 'application/json' }, JSON.stringify(args));
      if (r.status === 200) return JSON.parse(r.text);
      let text = r.text;
      try {
        text = JSON.parse(r.text);
      } catch {}
      throw Object.assign(new Error(r.status === 400 ? text : `${name}: ${r.status} ${r.text}`), { status: r.status });
    },
    /** The first control message of `type` for `label`, waited for. */
    controlFor: (type, label, ms) => until(`${type} ${label}`, () => control.events.find((c) => c.type === type && c.label === label), ms),
    /** Ends the program the way the desktop does (SIGTERM), killing it if it lingers. */
    async stop() {
      control.close();
      if (j.exit) return j.exit;
      proc.kill('SIGTERM');
      await until('jorv to end', () => j.exit, 12000).catch(() => proc.kill('SIGKILL'));
      return j.exit;
    },
  });
  return j;
}

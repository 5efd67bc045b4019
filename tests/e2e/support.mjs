// What the browser tests share: their arguments, waiting for a condition, a free loopback port, a throw-away
// home with its XDG folders, Debian's chromium, nginx and tinyproxy on 127.0.0.1 (from the templates in
// tests/support), and the real program behind its HTTP test bridge with its control stream and command calls.
// The scripts' cases run under node:test (see docs/internals/tests.md).
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get, request } from 'node:http';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const supportDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'support');

/** The value after `--name` on the command line; without `fallback` the option is required. */
export function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && process.argv[i + 1]) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`--${name} is required`);
}

/**
 * For cases that build on each other: a `test` that skips every case after the first that fails, so that the
 * output names the case that broke rather than the ones it took down with it.
 */
export function inOrder() {
  let failed = null;
  return (name, fn) =>
    test(name, { skip: failed ? `"${failed}" failed` : false }, async (t) => {
      try {
        await fn(t);
      } catch (err) {
        failed = name;
        throw err;
      }
    });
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

/** Once the page has gone on past what it was doing: a frame drawn, then a turn of its timers. */
export const nextTurn = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

/** Once `page` has had the whole of `response` (a Playwright response, or a promise of one) and gone on past it. */
export async function answeredWith(page, response) {
  const r = await response;
  // Chromium can end a request as failed after its answer came in, and then finished() never resolves.
  let over = false;
  const failed = async () => {
    while (!over && !r.request().failure()) await new Promise((res) => setTimeout(res, 50));
  };
  await Promise.race([r.finished().finally(() => (over = true)), failed()]);
  over = true;
  await nextTurn(page);
}

/** How a fitted window stands: its viewport's height, its content's and the bottom of its buttons. */
export const fitOf = (page) =>
  page.evaluate(() => ({
    inner: window.innerHeight,
    content: Math.ceil(document.querySelector('[data-fit-root]').getBoundingClientRect().height),
    buttons: document.querySelector('.buttons')?.getBoundingClientRect().bottom,
  }));

/** Once the window is as tall as its content (the fitter's tolerance): it has nothing left to resize. */
export const fitted = (page, ms = 10000) =>
  until(
    'the window to fit its content',
    async () => {
      const fit = await fitOf(page);
      return Math.abs(fit.inner - fit.content) < 2 && fit;
    },
    ms,
  );

/** Waits until the page has stopped moving before a picture of it: its fonts loaded, no animation or
 * transition on its way to an end (a spinner's endless one does not count), and a frame drawn after that. */
export async function settled(page, ms = 10000) {
  await page.waitForFunction(
    async () => {
      await document.fonts.ready;
      const ending = (a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime);
      if (document.getAnimations().some(ending)) return false;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;
    },
    null,
    { timeout: ms, polling: 50 },
  );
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
  for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR])
    mkdirSync(d, { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  // Gone once the script passes; a failing one leaves its files to be looked at.
  process.once('exit', (code) => {
    if (code === 0) rmSync(tmp, { recursive: true, force: true, maxRetries: 3 });
  });
  return { tmp, home, env, dataDir: join(env.XDG_DATA_HOME, 'com.jorv.app') };
}

/**
 * Debian's chromium, never a downloaded browser. Under ctest it runs with the loopback guard preloaded
 * (JORV_LOOPBACK_GUARD): a connect or send to any other address fails before it leaves the process.
 * `executablePath` may name a wrapper that starts /usr/bin/chromium.
 */
export const launchChromium = (extra = [], { executablePath = '/usr/bin/chromium' } = {}) =>
  chromium.launch({
    executablePath,
    env: process.env.JORV_LOOPBACK_GUARD
      ? { ...process.env, LD_PRELOAD: process.env.JORV_LOOPBACK_GUARD }
      : process.env,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      // Tests reach nothing but loopback: every other name resolves to nothing, and the built-in resolver
      // (which asks the machine's DNS servers itself) stays off.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE [::1]',
      '--disable-features=AsyncDns,DnsOverHttps',
      ...extra,
    ],
  });

/** A certificate for 127.0.0.1 that is its own CA, for test servers the program is told to trust. */
export function loopbackCertificate(dir, name) {
  const cert = join(dir, `${name}.pem`);
  const key = join(dir, `${name}.key`);
  const made = spawnSync('openssl', [
    'req',
    '-x509',
    '-newkey',
    'rsa:2048',
    '-nodes',
    '-days',
    '2',
    '-subj',
    '/CN=127.0.0.1',
    '-addext',
    'subjectAltName=IP:127.0.0.1',
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-keyout',
    key,
    '-out',
    cert,
  ]);
  if (made.status !== 0) throw new Error(`openssl: ${made.stderr}`);
  return { cert, key };
}

/** A configuration template of tests/support with each `@KEY@` replaced by its value. */
export function fillTemplate(name, values) {
  let text = readFileSync(join(supportDir, name), 'utf8');
  for (const [key, value] of Object.entries(values)) text = text.replaceAll(`@${key}@`, value);
  const left = /@[A-Z_]+@/.exec(text);
  if (left) throw new Error(`${name}: ${left[0]} is not filled`);
  return text;
}

/**
 * A server in the foreground on a free loopback port, as every launcher starts one: `configure(port)` writes
 * its config and gives its command. Resolves once it accepts connections, with `stop()`.
 */
async function launch(what, configure, log) {
  const port = await freePort();
  const [cmd, ...args] = configure(port);
  const proc = spawn(cmd, args, { stdio: 'ignore' });
  let exited = false;
  proc.on('exit', () => (exited = true));
  await until(`${what} to listen`, async () => {
    if (exited) throw new Error(`${what} ended early: ${existsSync(log) ? readFileSync(log, 'utf8') : ''}`);
    return accepts(port);
  });
  return {
    port,
    stop: () => {
      if (exited) return Promise.resolve();
      return new Promise((r) => {
        proc.on('exit', r);
        proc.kill('SIGTERM');
      });
    },
  };
}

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
  const conf = join(web, 'nginx.conf');
  const { port, stop } = await launch(
    'nginx',
    (p) => {
      writeFileSync(
        conf,
        fillTemplate('nginx.conf.in', {
          DIR: web,
          LISTEN: `127.0.0.1:${p}`,
          ROOT: site,
          HTTP: 'types { text/html html; application/zip zip; application/pdf pdf; }',
          SERVER: `${rate ? `limit_rate ${rate};` : ''}\n    ${server}`,
        }),
      );
      return ['nginx', '-p', `${web}/`, '-c', conf, '-e', join(web, 'error.log')];
    },
    join(web, 'error.log'),
  );
  const base = `http://127.0.0.1:${port}`;
  return { port, base, site, url: (path) => `${base}/${path}`, stop };
}

/** tinyproxy on a free loopback port with its files in `dir`; `user` and `password` ask for a Basic login. */
export async function startTinyproxy(dir, { user = null, password = '' } = {}) {
  mkdirSync(dir, { recursive: true });
  // tinyproxy drops to nobody, who must reach its folder and log.
  chmodSync(dir, 0o777);
  const log = join(dir, 'tinyproxy.log');
  writeFileSync(log, '');
  chmodSync(log, 0o666);
  const conf = join(dir, 'tinyproxy.conf');
  const proxy = await launch(
    'tinyproxy',
    (port) => {
      writeFileSync(
        conf,
        fillTemplate('tinyproxy.conf.in', {
          PORT: String(port),
          DIR: dir,
          LOGIN: user ? `BasicAuth ${user} ${password}` : '',
        }),
      );
      return ['tinyproxy', '-d', '-c', conf];
    },
    log,
  );
  return { ...proxy, log };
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
      for (let i; (i = buf.indexOf('\n\n')) >= 0;) {
        const msg = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const data = msg
          .split('\n')
          .filter((l) => l.startsWith('data: '))
          .map((l) => l.slice(6))
          .join('\n');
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
    /** A command as a window sends it; rejects with an Error holding the program's error text (and its
     * `kind`, for a failure of a kind). */
    async call(name, args = {}, label = 'main') {
      const r = await httpRequest(
        port,
        'POST',
        `/ipc/${name}`,
        { 'X-Jorv-Token': token, 'X-Jorv-Label': label, 'Content-Type': 'application/json' },
        JSON.stringify(args),
      );
      if (r.status === 200) return JSON.parse(r.text);
      let text = r.text;
      try {
        text = JSON.parse(r.text);
      } catch {}
      const kind = r.status === 400 && text && typeof text === 'object' ? text.kind : undefined;
      if (kind) text = text.message;
      throw Object.assign(new Error(r.status === 400 ? text : `${name}: ${r.status} ${r.text}`), {
        status: r.status,
        kind,
      });
    },
    /** The answer the next file dialog gives: a list of paths, or null for Cancel. */
    seedDialog: (answer) =>
      httpRequest(
        port,
        'POST',
        '/control/dialog',
        { 'X-Jorv-Token': token, 'Content-Type': 'application/json' },
        JSON.stringify(answer),
      ),
    /** The first control message of `type` for `label`, waited for. */
    controlFor: (type, label, ms) =>
      until(`${type} ${label}`, () => control.events.find((c) => c.type === type && c.label === label), ms),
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

/**
 * What a script against the real program starts with, read from its arguments: `--jorv`, `--pages` when given
 * (the folder the program serves instead of its built-in pages), the `screens` folder under `--out`, and a
 * throw-away home from tempHome (`env` joins its environment; `headless` takes the display away, so that no
 * window of the desktop's opens). `step` runs cases in order, `until` waits with the script's own patience,
 * and `start(args, options)` is the one start of the real program on that home (startJorv).
 */
export function realScript(prefix, { patience = 10000, headless = false, env: extra = {} } = {}) {
  const jorvPath = resolve(arg('jorv'));
  const pages = arg('pages', '');
  const pagesDir = pages ? resolve(pages) : null;
  const screens = join(resolve(arg('out')), 'screens');
  mkdirSync(screens, { recursive: true });
  const home = tempHome(prefix, extra);
  if (headless) {
    delete home.env.DISPLAY;
    delete home.env.WAYLAND_DISPLAY;
  }
  const pageArgs = pagesDir ? ['--pages', pagesDir] : [];
  return {
    ...home,
    jorvPath,
    pagesDir,
    screens,
    step: inOrder(),
    until: (what, fn, ms = patience) => until(what, fn, ms),
    start: (args = [], options = {}) =>
      startJorv(jorvPath, { env: home.env, dataDir: home.dataDir, args: [...pageArgs, ...args], ...options }),
  };
}

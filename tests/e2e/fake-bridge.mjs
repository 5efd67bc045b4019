// A stand-in for the program's HTTP test bridge, enough to drive the front end's windows from a browser
// before the real one exists: it serves the built pages the way the bridge does (bootstrap in the index
// page, token rules), answers a few commands from a small simulated download list, streams events over
// server-sent events, and records page events and platform operations for the test to check.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';
import { fakeMainCommands } from './fake-main.mjs';
import { nextTurn, until } from './support.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// One stretch of the list in id order, with the whole list's counts on the first, as the program answers.
function pageOf(all, after, limit) {
  const sorted = all.sort((a, b) => a.id - b.id);
  const rest = sorted.filter((d) => d.id > (after ?? 0));
  const items = rest.slice(0, Math.min(limit, 10_000)).map(info);
  const page = { items, more: rest.length > items.length, total: sorted.length, counts: null };
  if (after == null) {
    const groups = new Map();
    const add = (k) => groups.set(k, (groups.get(k) ?? 0) + 1);
    const c = { active: 0, queued: 0, rate: 0 };
    for (const d of sorted) {
      add(`cat:${d.category}`);
      if (d.queueId) add(`queue:${d.queueId}`);
      if (['connecting', 'downloading', 'processing'].includes(d.status)) c.active++;
      if (d.status === 'queued') c.queued++;
      if (d.status === 'downloading') c.rate += d.speed;
    }
    const finished = sorted.filter((d) => d.status === 'completed').length;
    const nodes = [
      { node: 'all', count: sorted.length },
      { node: 'unfinished', count: sorted.length - finished },
      { node: 'finished', count: finished },
      ...[...groups].sort(([a], [b]) => (a < b ? -1 : 1)).map(([node, count]) => ({ node, count })),
    ];
    page.counts = { nodes, ...c };
  }
  return page;
}

// The whole list, and the list in stretches.
function listCommands(downloads) {
  return {
    list_downloads: () => [...downloads.values()].map(info),
    list_downloads_page: ({ after, limit }) => pageOf([...downloads.values()], after, limit),
  };
}

/** A record as the program's events carry it, without the fields only the details give. */
export function info(d) {
  const { segments, log, userAgent, hasCookies, hasPostData, user, completion, mediaLabel, ...rest } = d;
  return rest;
}

function makeDownload(id, over) {
  return {
    id,
    url: `https://files.example.test/${over.fileName}`,
    finalUrl: null,
    fileName: 'file.bin',
    saveDir: '/home/user/Downloads',
    savePath: '',
    size: null,
    downloaded: 0,
    status: 'stopped',
    error: null,
    speed: 0,
    eta: null,
    resumable: true,
    connections: 0,
    maxConnections: 8,
    category: 'general',
    queueId: null,
    description: '',
    referer: null,
    kind: 'http',
    mime: null,
    addedAt: Date.UTC(2026, 11, 17, 8),
    lastTryAt: null,
    completedAt: null,
    speedLimit: null,
    stage: null,
    segments: [],
    log: [],
    userAgent: null,
    hasCookies: false,
    hasPostData: false,
    user: null,
    completion: { showCompleteDialog: true, action: 'none', force: false },
    mediaLabel: null,
    ...over,
  };
}

// Runs in each page before its own scripts: notes the marks its event stream brings and which calls it has
// had the whole answer to (the bridge numbers them), and counts the requests it has sent under a name of its
// own, so that a test can tell what the page has been given and whether all it sent has arrived.
function notePageDeliveries() {
  window.__jorvMarks = new Set();
  window.__jorvAnswered = new Set();
  window.__jorvPage = { id: `${Date.now()}-${Math.random()}`, sent: 0 };
  const Stream = window.EventSource;
  window.EventSource = class extends Stream {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        try {
          const msg = JSON.parse(e.data);
          if (msg.name === 'test-mark') window.__jorvMarks.add(msg.payload);
        } catch {
          /* the page reports it */
        }
      });
    }
  };
  const fetchOf = window.fetch.bind(window);
  window.fetch = async (input, init = {}) => {
    const path = new URL(input instanceof Request ? input.url : String(input), location.href).pathname;
    if (!/^\/(ipc|event|platform)\//.test(path)) return fetchOf(input, init);
    const headers = new Headers(init.headers);
    headers.set('X-Test-Page', window.__jorvPage.id);
    window.__jorvPage.sent++;
    const res = await fetchOf(input, { ...init, headers });
    const call = res.headers.get('X-Test-Call');
    if (call) {
      await res
        .clone()
        .arrayBuffer()
        .catch(() => null);
      window.__jorvAnswered.add(Number(call));
    }
    return res;
  };
}

/** Makes the pages of `context` note what they are given, for `bridge.handled` and `bridge.answered`. */
export const watchDeliveries = (context) => context.addInitScript(notePageDeliveries);

// The four segments a fake download shows, filled as far as it has come.
const segmentsOf = (d) => {
  if (!d.size) return [];
  const n = 4;
  const part = Math.floor(d.size / n);
  const running = d.status === 'downloading';
  return Array.from({ length: n }, (_, i) => {
    const start = i * part;
    const end = i === n - 1 ? d.size - 1 : start + part - 1;
    const len = end - start + 1;
    const done = Math.min(len, Math.round((d.downloaded / d.size) * len * (1 + (i % 2) * 0.15)));
    const active = running && done < len;
    return {
      index: i,
      start,
      end,
      downloaded: done,
      active,
      speed: active ? d.speed / n : 0,
      state: active ? 'Receiving data...' : done >= len ? 'Completed' : 'Stopped',
    };
  });
};

const json = (res, status, value, headers = {}) => {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(JSON.stringify(value));
};
const body = (req) =>
  new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });

export async function startFakeBridge({ dist, settings = {}, tick = true, commands: more }) {
  const token = randomBytes(16).toString('hex');
  const calls = [];
  const pageEvents = [];
  const platformOps = [];
  const clients = new Set();
  let marks = 0;
  // The requests come from each watched page, by its own name.
  const arrived = new Map();
  // Each call's number, which its answer carries for the page to note.
  const numbers = new WeakMap();
  let numbered = 0;
  const hooks = {};
  const state = {
    settings: { language: 'en', theme: 'light', ui: {}, ...settings },
    viewport: { width: 800, height: 600 },
  };

  const size = 734003200;
  const downloads = new Map([
    [
      7,
      makeDownload(7, {
        fileName: 'ubuntu-24.04-desktop-amd64.iso',
        savePath: '/home/user/Downloads/ubuntu-24.04-desktop-amd64.iso',
        size,
        downloaded: Math.round(size * 0.31),
        status: 'downloading',
        speed: 4.2 * 1024 * 1024,
        eta: 120,
        connections: 4,
        lastTryAt: Date.UTC(2026, 11, 17, 9),
        mime: 'application/x-iso9660-image',
        log: [
          '09:00:01 Connecting to files.example.test',
          '09:00:01 Server accepts ranges; size 700.00 MB',
          '09:00:02 4 connections',
        ],
      }),
    ],
    [
      8,
      makeDownload(8, {
        fileName: 'holiday-video.mp4',
        savePath: '/home/user/Videos/holiday-video.mp4',
        saveDir: '/home/user/Videos',
        size: 52428800,
        downloaded: 52428800,
        status: 'completed',
        completedAt: Date.UTC(2026, 11, 17, 9, 5),
        category: 'video',
      }),
    ],
  ]);

  const broadcast = (name, payload) => {
    const data = `data: ${JSON.stringify({ name, payload })}\n\n`;
    for (const c of clients) c.write(data);
  };
  const changed = (d) => broadcast('downloads-changed', { items: [info(d)], removed: [] });
  const stamp = () => new Date().toISOString().slice(11, 19);

  const ticker = setInterval(() => {
    if (!tick) return;
    for (const d of downloads.values()) {
      if (d.status !== 'downloading' || !d.size) continue;
      d.downloaded = Math.min(d.size, d.downloaded + Math.round(d.size * 0.004));
      d.eta = Math.round((d.size - d.downloaded) / d.speed);
      changed(d);
    }
  }, 250);

  const commands = {
    get_settings: () => state.settings,
    patch_settings: ({ patch }) => {
      if (!patch || typeof patch !== 'object') throw 'settings patch must be an object';
      state.settings = { ...state.settings, ...patch };
      broadcast('settings-changed', state.settings);
      return state.settings;
    },
    ...listCommands(downloads),
    list_queues: () => [],
    service_lock: () => ({ locked: false }),
    set_ui_language: () => null,
    get_download: ({ id }) => {
      const d = downloads.get(id);
      if (!d) throw 'no such download';
      return { ...d, segments: segmentsOf(d) };
    },
    pause_downloads: ({ ids }) => {
      for (const id of ids) {
        const d = downloads.get(id);
        if (!d || d.status === 'completed') continue;
        Object.assign(d, { status: 'stopped', speed: 0, eta: null, connections: 0 });
        d.log.push(`${stamp()} Stopped`);
        changed(d);
      }
      return null;
    },
    start_downloads: ({ ids }) => {
      for (const id of ids) {
        const d = downloads.get(id);
        if (!d || d.status === 'completed') continue;
        Object.assign(d, { status: 'downloading', speed: 4.2 * 1024 * 1024, connections: 4 });
        d.log.push(`${stamp()} Resumed with 4 connections`);
        changed(d);
      }
      return null;
    },
    update_download: ({ id, patch }) => {
      const d = downloads.get(id);
      if (!d) throw 'no such download';
      if (patch.completion)
        d.completion = { showCompleteDialog: true, action: 'none', force: false, ...patch.completion };
      return info(d);
    },
    close_window: () => null,
    open_file: ({ id }) => {
      const d = downloads.get(id);
      if (!d) throw 'no such download';
      throw `${d.savePath} does not exist`;
    },
    open_folder: () => null,
  };
  const main = fakeMainCommands({ downloads, broadcast, info, makeDownload });
  for (const [name, run] of Object.entries(main.commands))
    if (!(name in commands) || name === 'list_queues') commands[name] = run;

  // A test may add commands of its own (or replace these); they may answer with a promise.
  if (more) Object.assign(commands, more({ broadcast, state }));

  const server = createServer(async (req, res) => {
    // Counted once what the request carries is recorded.
    const from = req.headers['x-test-page'];
    const recorded = () => from && arrived.set(from, (arrived.get(from) ?? 0) + 1);
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const tokenOk =
      req.headers['x-jorv-token'] === token || (path === '/events' && url.searchParams.get('token') === token);
    const guarded =
      path.startsWith('/ipc/') || path.startsWith('/event/') || path === '/events' || path.startsWith('/platform/');
    if (guarded && !tokenOk) return json(res, 403, 'forbidden');
    try {
      if (req.method === 'POST' && path.startsWith('/ipc/')) {
        const name = decodeURIComponent(path.slice(5));
        const args = JSON.parse((await body(req)) || '{}');
        const call = { name, args, label: req.headers['x-jorv-label'] };
        calls.push(call);
        recorded();
        numbers.set(call, ++numbered);
        const number = { 'X-Test-Call': String(numbered) };
        const run = commands[name];
        if (!run) return json(res, 400, `unknown command ${name}`, number);
        try {
          // ... or hold it back before it takes effect, as a program still saving it would.
          await hooks.before?.(name, args);
          const value = run(args);
          const answer = value instanceof Promise ? await value : value;
          // A test may hold an answer back, as a slow program would.
          await hooks.hold?.(name, args);
          return json(res, 200, answer ?? null, number);
        } catch (err) {
          // A failure of a kind goes as the program sends it, {kind, message}; any other as its text.
          const kinded = err && typeof err === 'object' && typeof err.kind === 'string';
          return json(res, 400, kinded ? err : String(err), number);
        }
      }
      if (req.method === 'POST' && path.startsWith('/event/')) {
        pageEvents.push({
          name: decodeURIComponent(path.slice(7)),
          payload: JSON.parse((await body(req)) || 'null'),
          label: req.headers['x-jorv-label'],
        });
        recorded();
        return json(res, 200, null);
      }
      if (req.method === 'POST' && path.startsWith('/platform/')) {
        const op = decodeURIComponent(path.slice(10));
        const args = JSON.parse((await body(req)) || '{}');
        platformOps.push({ op, args, label: req.headers['x-jorv-label'] });
        recorded();
        switch (op) {
          case 'inner_size':
            return json(res, 200, state.viewport);
          case 'scale_factor':
            return json(res, 200, 1);
          case 'is_maximized':
          case 'is_minimized':
          case 'is_fullscreen':
            return json(res, 200, false);
          case 'set_size':
            state.viewport = { width: args.width, height: args.height };
            // the harness resizes the page the way the window host resizes a window
            await hooks.setSize?.(req.headers['x-jorv-label'], args.width, args.height);
            return json(res, 200, null);
          case 'dialog_folder':
          case 'dialog_file':
          case 'dialog_files':
          case 'dialog_save':
            // a test seeds the answers of the next file dialogs; otherwise they are cancelled
            return json(res, 200, state.dialogAnswers?.shift() ?? null);
          case 'open_url':
            if (!/^https?:\/\//i.test(args.url ?? ''))
              return json(res, 400, 'only http and https addresses are opened');
            return json(res, 200, null);
          default:
            return json(res, 200, null);
        }
      }
      if (req.method === 'GET' && path === '/events') {
        res.writeHead(200, {
          'Content-Type': 'text/event-stream',
          'Cache-Control': 'no-store',
          Connection: 'keep-alive',
        });
        res.write(': connected\n\n');
        clients.add(res);
        req.on('close', () => clients.delete(res));
        return;
      }
      if (req.method === 'GET') {
        const file = path === '/' ? '/index.html' : path;
        const full = normalize(join(dist, file));
        if (!full.startsWith(normalize(dist))) return json(res, 404, 'not found');
        let data;
        try {
          data = await readFile(full);
        } catch {
          return json(res, 404, 'not found');
        }
        const headers = {
          'Content-Type': TYPES[extname(full)] ?? 'application/octet-stream',
          'Cache-Control': 'no-store',
        };
        if (file === '/index.html') {
          const nonce = randomBytes(12).toString('base64');
          const boot = {
            label: url.searchParams.get('label') ?? 'main',
            platform: 'linux',
            transport: 'http',
            token: url.searchParams.get('token') ?? '',
          };
          const script = `<script nonce="${nonce}">window.__JORV__=${JSON.stringify(boot).replace(/</g, '\\u003c')};</script>`;
          data = Buffer.from(data.toString('utf8').replace('<head>', `<head>${script}`));
          headers['Content-Security-Policy'] =
            `default-src 'self'; script-src 'self' 'nonce-${nonce}'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'`;
        }
        res.writeHead(200, headers);
        return res.end(data);
      }
      json(res, 404, 'not found');
    } catch (err) {
      json(res, 500, String(err));
    }
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    token,
    origin: `http://127.0.0.1:${port}`,
    pageUrl: (label, hash) => `http://127.0.0.1:${port}/?label=${encodeURIComponent(label)}&token=${token}#${hash}`,
    calls,
    pageEvents,
    platformOps,
    state,
    commands,
    downloads,
    broadcast,
    // Once `page` has handled every event broadcast before (its stream keeps their order), gone on past them,
    // and every request it sent meanwhile has arrived here.
    async handled(page) {
      const mark = `mark-${++marks}`;
      broadcast('test-mark', mark);
      await page.waitForFunction((m) => window.__jorvMarks?.has(m), mark, { polling: 20 });
      await nextTurn(page);
      const { id, sent } = await page.evaluate(() => window.__jorvPage);
      await until("the page's requests to arrive", () => (arrived.get(id) ?? 0) >= sent);
    },
    // Once `page` has had the whole answer to `call` (one of `calls`) and gone on past it.
    async answered(page, call) {
      await page.waitForFunction((n) => window.__jorvAnswered?.has(n), numbers.get(call), { polling: 20 });
      await nextTurn(page);
    },
    hooks,
    main,
    resume(id) {
      commands.start_downloads({ ids: [id] });
    },
    async close() {
      clearInterval(ticker);
      for (const c of clients) c.end();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/**
 * Loads `label` at `hash` from the fake bridge in a fresh browser context sized like the window, follows the
 * page's size requests, and waits for its ready; `console` collects its errors and warnings.
 */
export async function openFakeWindow(browser, bridge, label, hash, viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  await watchDeliveries(context);
  const page = await context.newPage();
  bridge.hooks.setSize = async (l, width, height) => {
    if (l === label) await page.setViewportSize({ width: Math.round(width), height: Math.round(height) });
  };
  bridge.state.viewport = { ...viewport };
  const messages = [];
  page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && messages.push(m.text()));
  page.on('pageerror', (e) => messages.push(String(e)));
  await page.goto(bridge.pageUrl(label, hash));
  await until(`${label} to report ready`, () =>
    bridge.pageEvents.find((e) => e.name === 'jorv-ready' && e.payload.label === label),
  );
  return { page, context, console: messages };
}

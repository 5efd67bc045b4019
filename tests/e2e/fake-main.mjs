// The main window's share of the fake bridge: queues, adding, deleting and the other commands its menus,
// dialogs and Scheduler call, kept on the same simulated download list.
import { randomBytes } from 'node:crypto';

const NAMES = [
  'ubuntu-24.04-desktop-amd64.iso',
  'holiday-video.mp4',
  'podcast-episode-42.mp3',
  'quarterly-report.pdf',
  'photos-2026.zip',
  'installer-setup.exe',
  'debian-12.8.0-amd64-netinst.iso',
  'lecture-notes.docx',
  'soundtrack.flac',
  'screenshots.tar.gz',
];
const STATUSES = [
  'downloading',
  'completed',
  'stopped',
  'queued',
  'failed',
  'completed',
  'downloading',
  'processing',
  'connecting',
  'completed',
];

export function fakeMainCommands({ downloads, broadcast, info, makeDownload }) {
  const queues = [
    {
      id: 'main',
      name: 'Main download queue',
      builtin: true,
      running: false,
      items: [],
      filesAtOnce: 4,
      maxRetries: 10,
      startOnLaunch: false,
    },
    {
      id: 'sync',
      name: 'Synchronization queue',
      builtin: true,
      running: false,
      items: [],
      filesAtOnce: 4,
      maxRetries: 10,
      syncEveryMinutes: 60,
      startOnLaunch: false,
    },
  ];
  const state = {
    clipboard: '',
    nextPending: 1,
    appVersion: '2.8.0',
    countdownCancels: 0,
    integration: { extensionFound: true, browsers: [] },
  };
  const queuesChanged = () => broadcast('queues-changed', queues);
  const changed = (list, removed = []) => broadcast('downloads-changed', { items: list.map(info), removed });
  const queue = (id) => queues.find((q) => q.id === id);
  const nextId = () => Math.max(0, ...downloads.keys()) + 1;

  const commands = {
    list_queues: () => queues,
    app_info: () => ({ name: 'Jorv', version: state.appVersion, sendsStats: state.sendsStats !== false }),
    read_clipboard_text: () => state.clipboard,
    pending_update: () => null,
    check_for_update: () => null,
    integration_status: () => state.integration,
    release_main_window: () => null,
    open_window: () => null,
    play_download: () => null,
    cancel_when_done: () => {
      state.countdownCancels++;
      return null;
    },
    new_pending_from_url: ({ url }) => {
      if (!/^(https?|ftp):\/\//.test(url ?? '')) throw 'not a web address';
      return state.nextPending++;
    },
    new_pending_links: ({ urls }) => {
      if (!Array.isArray(urls) || urls.length === 0) throw 'no links';
      return state.nextPending++;
    },
    batch_expand: ({ req }) => {
      const [head, tail] = req.pattern.split('*');
      const out = [];
      if (req.mode === 'letters') {
        for (let c = req.from.charCodeAt(0); c <= req.to.charCodeAt(0); c++)
          out.push(`${head}${String.fromCharCode(c)}${tail}`);
      } else {
        const from = Number(req.from);
        const to = Number(req.to);
        if (!(to >= from)) throw 'the end of the range comes before its start';
        for (let n = from; n <= to; n++) out.push(`${head}${String(n).padStart(req.width, '0')}${tail}`);
      }
      return out;
    },
    delete_downloads: ({ ids }) => {
      const gone = ids.filter((id) => downloads.delete(id));
      for (const q of queues) q.items = q.items.filter((id) => !gone.includes(id));
      changed([], gone);
      return null;
    },
    delete_completed: () => {
      const gone = [...downloads.values()].filter((d) => d.status === 'completed').map((d) => d.id);
      for (const id of gone) downloads.delete(id);
      changed([], gone);
      return gone.length;
    },
    stop_all: () => {
      const list = [...downloads.values()].filter((d) =>
        ['downloading', 'connecting', 'processing', 'queued'].includes(d.status),
      );
      for (const d of list) Object.assign(d, { status: 'stopped', speed: 0, eta: null });
      changed(list);
      for (const q of queues) q.running = false;
      queuesChanged();
      return null;
    },
    resume_all: () => null,
    redownload: () => null,
    refresh_address: () => null,
    move_download: ({ id }) => info(downloads.get(id)),
    start_queue: ({ id }) => {
      const q = queue(id);
      if (q) {
        q.running = true;
        queuesChanged();
      }
      return null;
    },
    stop_queue: ({ id }) => {
      const q = queue(id);
      if (q) {
        q.running = false;
        queuesChanged();
      }
      return null;
    },
    create_queue: ({ name }) => {
      const q = {
        id: `q-${randomBytes(4).toString('hex')}`,
        name: name.trim() || 'New queue',
        builtin: false,
        running: false,
        items: [],
        filesAtOnce: 4,
        maxRetries: 10,
        startOnLaunch: false,
      };
      queues.push(q);
      queuesChanged();
      return q;
    },
    update_queue: ({ queue: next }) => {
      const q = queue(next.id);
      if (!q) throw 'no such queue';
      const { id, builtin, running, items, ...rest } = next;
      Object.assign(q, rest, {
        name: next.name?.trim() || q.name,
        filesAtOnce: Math.min(32, Math.max(1, next.filesAtOnce)),
      });
      queuesChanged();
      return q;
    },
    delete_queue: ({ id }) => {
      const q = queue(id);
      if (!q) throw 'no such queue';
      if (q.builtin) throw 'built-in queues cannot be deleted';
      queues.splice(queues.indexOf(q), 1);
      const list = q.items.map((i) => downloads.get(i)).filter(Boolean);
      for (const d of list) d.queueId = null;
      changed(list);
      queuesChanged();
      return null;
    },
    move_in_queue: ({ queueId, ids, direction }) => {
      const q = queue(queueId);
      if (!q) return null;
      const picked = q.items.filter((i) => ids.includes(i));
      const others = q.items.filter((i) => !ids.includes(i));
      if (direction === 'top') q.items = [...picked, ...others];
      else if (direction === 'bottom') q.items = [...others, ...picked];
      else if (direction === 'up' || direction === 'down') {
        const list = direction === 'up' ? [...q.items] : [...q.items].reverse();
        for (let i = 1; i < list.length; i++)
          if (ids.includes(list[i]) && !ids.includes(list[i - 1])) [list[i - 1], list[i]] = [list[i], list[i - 1]];
        q.items = direction === 'up' ? list : list.reverse();
      } else return null;
      queuesChanged();
      return null;
    },
    set_queue: ({ ids, queueId }) => {
      if (queueId != null && !queue(queueId)) return null;
      for (const q of queues) q.items = q.items.filter((i) => !ids.includes(i));
      const list = ids.map((i) => downloads.get(i)).filter(Boolean);
      for (const d of list) {
        d.queueId = queueId ?? null;
        if (queueId == null && d.status === 'queued') d.status = 'stopped';
      }
      if (queueId != null) queue(queueId).items.push(...list.map((d) => d.id));
      changed(list);
      queuesChanged();
      return null;
    },
  };

  /** Fills the list with `n` downloads of every kind and status. */
  const seed = (n) => {
    const start = nextId();
    for (let i = 0; i < n; i++) {
      const id = start + i;
      const name = NAMES[i % NAMES.length].replace(/(\.[a-z0-9.]+)$/, i < NAMES.length ? '$1' : `-${i}$1`);
      const status = STATUSES[i % STATUSES.length];
      const size = i % 7 === 3 ? null : 1024 * 1024 * (5 + ((i * 37) % 900));
      const downloaded =
        size == null ? 1024 * 1024 * 3 : status === 'completed' ? size : Math.round(size * (((i * 13) % 97) / 100));
      const q = i % 4 === 1 ? 'main' : null;
      const d = makeDownload(id, {
        fileName: name,
        savePath: `/home/user/Downloads/${name}`,
        size,
        downloaded,
        status,
        speed: status === 'downloading' ? 1024 * (300 + ((i * 71) % 4000)) : 0,
        eta: status === 'downloading' && size ? 30 + ((i * 17) % 3000) : null,
        error: status === 'failed' ? 'HTTP 404 Not Found' : null,
        stage: status === 'processing' ? 'Joining segments' : null,
        queueId: q,
        category: ['general', 'video', 'music', 'documents', 'compressed', 'programs'][i % 6],
        lastTryAt: Date.UTC(2026, 11, 17, 9, i % 60),
        description: i % 5 === 0 ? 'nightly build' : '',
      });
      downloads.set(id, d);
      if (q) queue(q).items.push(id);
    }
  };

  return { commands, queues, state, seed, queuesChanged };
}

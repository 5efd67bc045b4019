// Pending offers, probes and link lists for the fake bridge: enough of the adding commands to drive the
// File Info and Links windows. Probe answers are seeded per address, each with an optional delay, so a test
// can make an early answer arrive after a later one.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function probeAnswer(url, over = {}) {
  const name = decodeURIComponent(new URL(url).pathname.split('/').pop() || 'download');
  return {
    url,
    finalUrl: url,
    fileName: name,
    size: null,
    resumable: true,
    mime: null,
    kind: 'http',
    category: 'general',
    saveDir: '/home/user/Downloads',
    media: null,
    duplicateOf: null,
    fileExists: false,
    warning: null,
    needsTool: null,
    ...over,
  };
}

export function linkOf(url, text = '') {
  const name = decodeURIComponent(new URL(url).pathname.split('/').pop() || 'download');
  const dot = name.lastIndexOf('.');
  return { url, text, fileName: name, ext: dot > 0 ? name.slice(dot + 1).toLowerCase() : '' };
}

export function fakeAdds() {
  const offers = new Map();
  const lists = new Map();
  const probes = new Map();
  const added = [];
  const state = { nextId: 1, nextDownload: 100, toolInstalled: false, broadcast: null };
  const queues = [
    { id: 'main', name: 'Main download queue', builtin: true, running: false, items: [] },
    { id: 'sync', name: 'Synchronization queue', builtin: true, running: false, items: [] },
    { id: 'q-night', name: 'Night', builtin: false, running: false, items: [] },
  ];

  const answerFor = async (url) => {
    const seeded = probes.get(url) ?? { answer: probeAnswer(url) };
    if (seeded.delay) await sleep(seeded.delay);
    if (seeded.error) throw seeded.error;
    return typeof seeded.answer === 'function' ? seeded.answer() : seeded.answer;
  };

  const commands = ({ broadcast }) => {
    state.broadcast = broadcast;
    return {
      list_queues: () => queues,
      get_pending: ({ id }) => {
        const o = offers.get(id);
        if (!o) throw 'this download offer has expired';
        return o;
      },
      probe_pending: ({ id }) => {
        const o = offers.get(id);
        if (!o) throw 'this download offer has expired';
        return answerFor(o.url);
      },
      probe_url: ({ req }) => answerFor(req.url),
      confirm_pending: ({ id, req }) => {
        if (!offers.has(id)) throw 'this download offer has expired';
        if (req.url.includes('refuse')) throw 'the server refused the address';
        offers.delete(id);
        const newId = state.nextDownload++;
        added.push({ id: newId, offer: id, req });
        return newId;
      },
      cancel_pending: ({ id }) => {
        offers.delete(id);
        return null;
      },
      new_pending_links: ({ urls, source }) => {
        const id = state.nextId++;
        lists.set(id, { id, source, pageUrl: null, referer: null, links: urls.map((u) => linkOf(u)) });
        return id;
      },
      get_pending_links: ({ id }) => {
        const l = lists.get(id);
        if (!l) throw 'this link list has expired';
        return l;
      },
      cancel_pending_links: ({ id }) => {
        lists.delete(id);
        return null;
      },
      add_links: ({ req }) => {
        if (!lists.has(req.pendingId)) throw 'this link list has expired';
        lists.delete(req.pendingId);
        const ids = req.urls.map(() => state.nextDownload++);
        added.push({ ids, links: req });
        return ids;
      },
      install_tool: async () => {
        const total = 36 * 1024 * 1024;
        for (let done = 0; done <= total; done += total / 4) {
          broadcast('tool-progress', { tool: 'yt-dlp', downloaded: done, total });
          await sleep(150);
        }
        state.toolInstalled = true;
        return {
          name: 'yt-dlp',
          found: true,
          path: '/home/user/.local/share/com.jorv.app/bin/yt-dlp',
          version: '2026.11.01',
          managed: true,
          installable: true,
          busy: false,
        };
      },
    };
  };

  return {
    commands,
    offers,
    lists,
    probes,
    added,
    queues,
    state,
    offer(url, over = {}) {
      const id = state.nextId++;
      offers.set(id, {
        id,
        url,
        referer: null,
        fileName: null,
        size: null,
        mime: null,
        source: 'browser',
        pageUrl: null,
        pageTitle: null,
        kind: null,
        hasCookies: false,
        refreshTarget: null,
        ...over,
      });
      return id;
    },
    list(links, over = {}) {
      const id = state.nextId++;
      lists.set(id, { id, source: 'browser', pageUrl: null, referer: null, links, ...over });
      return id;
    },
  };
}

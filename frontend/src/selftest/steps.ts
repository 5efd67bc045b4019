// The full run's steps, in their order. Each returns its detail text or throws what failed.
import { invoke } from '../shell/bridge';
import type { GrabberProject, Queue } from '../shell/contract.gen';
import { check, type Files, sleep, waitStatus } from './run';

export type Step = [name: string, run: () => Promise<string>];

const MB = 1_048_576;

export async function withSettingsRestored<T>(run: () => Promise<T>): Promise<T> {
  const before = await invoke('get_settings');
  try {
    return await run();
  } finally {
    await invoke('save_settings', { settings: before });
  }
}

function settingsSteps(f: Files): Step[] {
  return [
    [
      'appInfo',
      async () => {
        const info = await invoke('app_info');
        check(info.version && info.dataDir, 'app_info has no version or data folder');
        return `v${info.version} ${info.os} ffmpeg=${info.ffmpegFound}`;
      },
    ],
    [
      'integrationStatus',
      async () => {
        const s = await invoke('integration_status');
        check(/^[a-p]{32}$/.test(s.extensionId), `not the program's extension id: ${s.extensionId}`);
        check(s.hostExists, `no native-messaging host at ${s.hostPath}`);
        const found = s.browsers.filter((b) => b.detected);
        return `${found.filter((b) => b.registered).length}/${found.length} browsers registered`;
      },
    ],
    [
      'settings: patch ui',
      async () => {
        const now = Date.now();
        const s = await invoke('get_settings');
        const r = await invoke('patch_settings', { patch: { ui: { ...s.ui, selftest: now } } });
        check(r.ui.selftest === now, `ui.selftest is ${String(r.ui.selftest)}`);
        return `ui.selftest=${now}`;
      },
    ],
    [
      'settings: save + read back',
      () =>
        withSettingsRestored(async () => {
          const s = await invoke('get_settings');
          const saved = await invoke('save_settings', { settings: { ...s, maxConnections: 6, timeoutSecs: 25 } });
          check(saved.maxConnections === 6 && saved.timeoutSecs === 25, 'the answer does not show the values');
          const read = await invoke('get_settings');
          check(read.maxConnections === 6 && read.timeoutSecs === 25, 'get_settings does not show the values');
          return 'maxConnections=6 timeoutSecs=25';
        }),
    ],
    [
      'settings: export + import',
      async () => {
        const before = await invoke('get_settings');
        const path = `${f.p.dir}/settings-export.json`;
        await invoke('export_settings', { path });
        const imported = await invoke('import_settings', { path });
        check(imported.maxConnections === before.maxConnections, 'maxConnections changed on the way');
        return path;
      },
    ],
    [
      'queues: create/update/delete',
      async () => {
        const q = await invoke('create_queue', { name: 'Selftest queue' });
        const schedule = { ...q.schedule, startEnabled: true, startTime: '03:15', days: [1, 3] };
        await invoke('update_queue', { queue: { ...q, filesAtOnce: 2, maxRetries: 3, schedule } });
        const listed = (await invoke('list_queues')).find((x) => x.id === q.id);
        check(listed?.schedule.days.join(',') === '1,3', `days are ${listed?.schedule.days.join(',')}`);
        await invoke('delete_queue', { id: q.id });
        check(!(await invoke('list_queues')).some((x) => x.id === q.id), 'the queue is still listed');
        return `${q.id} days 1,3`;
      },
    ],
    [
      'probeUrl',
      async () => {
        const r = await invoke('probe_url', { req: { url: f.url('probe.zip', MB) } });
        check(r.fileName === 'probe.zip' && r.size === MB, `${r.fileName} of ${r.size} bytes`);
        check(r.resumable && r.category === 'compressed', `resumable ${r.resumable}, category ${r.category}`);
        return `${r.fileName} ${r.size} bytes ${r.category}`;
      },
    ],
  ];
}

function downloadSteps(f: Files, basic: { id: number }): Step[] {
  const slow = 6 * MB;
  return [
    [
      'download: add + complete',
      async () => {
        basic.id = await f.add('st-basic.bin', 3 * MB);
        const d = await waitStatus(basic.id, ['completed']);
        check(d.downloaded === 3 * MB, `${d.downloaded} bytes`);
        const detail = await invoke('get_download', { id: basic.id });
        check(detail.log.length > 0, 'no log lines');
        return `#${basic.id} ${d.downloaded} bytes`;
      },
    ],
    [
      'download: pause + resume',
      async () => {
        const id = await f.add('st-slow.bin', slow, { bps: 150_000 });
        await waitStatus(id, ['downloading'], 15_000);
        await sleep(1500);
        await invoke('pause_downloads', { ids: [id] });
        const paused = await waitStatus(id, ['stopped']);
        check(paused.downloaded > 0 && paused.downloaded < slow, `paused with ${paused.downloaded} bytes`);
        await invoke('update_download', { id, patch: { maxConnections: 8 } });
        await invoke('start_downloads', { ids: [id] });
        await waitStatus(id, ['completed'], 90_000);
        return `paused at ${paused.downloaded} bytes, then completed`;
      },
    ],
    [
      'download: stopAll / resumeAll',
      async () => {
        const id = await f.add('st-stopall.bin', slow, { bps: 150_000 });
        await waitStatus(id, ['downloading'], 15_000);
        await invoke('stop_all');
        await waitStatus(id, ['stopped']);
        await invoke('resume_all');
        await waitStatus(id, ['queued', 'connecting', 'downloading']);
        await invoke('pause_downloads', { ids: [id] });
        await waitStatus(id, ['stopped']);
        return `#${id} stopped, resumed and paused`;
      },
    ],
    [
      'download: update (rename, limit, completion)',
      async () => {
        const id = await f.add('st-edit.bin', 1024, { start: false });
        const completion = { showCompleteDialog: false, action: 'none' as const, force: false };
        const patch = { fileName: 'st-renamed.bin', description: 'selftest', speedLimit: 100, maxConnections: 3 };
        const r = await invoke('update_download', { id, patch: { ...patch, completion } });
        check(r.fileName === 'st-renamed.bin' && r.description === 'selftest', `answer: ${r.fileName}`);
        const d = await invoke('get_download', { id });
        check(d.fileName === 'st-renamed.bin' && d.speedLimit === 100 && d.maxConnections === 3, 'not stored');
        check(!d.completion.showCompleteDialog, 'the completion was not stored');
        return `${d.fileName} limit ${d.speedLimit}`;
      },
    ],
    [
      'download: move completed file',
      async () => {
        const newPath = `${f.p.dir}/moved/st-moved.bin`;
        const r = await invoke('move_download', { id: basic.id, newPath });
        check(r.savePath === newPath, `savePath is ${r.savePath}`);
        return newPath;
      },
    ],
    [
      'download: redownload',
      async () => {
        await invoke('redownload', { id: basic.id });
        await waitStatus(basic.id, ['queued', 'connecting', 'downloading'], 5000).catch(() => undefined);
        const d = await waitStatus(basic.id, ['completed']);
        return `${d.downloaded} bytes again`;
      },
    ],
    [
      'download: open progress window',
      async () => {
        await invoke('open_window', { kind: 'progress', id: basic.id });
        await sleep(800);
        await invoke('close_window', { label: `progress-${basic.id}` });
        return `progress-${basic.id}`;
      },
    ],
    [
      'queue: order + run',
      async () => {
        const a = await f.add('st-q1.bin', 262_144, { start: false, queueId: 'main' });
        const b = await f.add('st-q2.bin', 262_144, { start: false, queueId: 'main' });
        await invoke('move_in_queue', { queueId: 'main', ids: [b], direction: 'top' });
        const main = async () => (await invoke('list_queues')).find((q) => q.id === 'main') as Queue;
        check((await main()).items[0] === b, 'the second is not on top');
        await invoke('start_queue', { id: 'main' });
        await waitStatus(a, ['completed']);
        await waitStatus(b, ['completed']);
        await sleep(2500);
        check(!(await main()).running, 'main is still running');
        // The engine keeps completed items in their queue: none of them waits in it any more.
        const waiting = (await invoke('list_downloads')).filter(
          (d) => [a, b].includes(d.id) && d.status !== 'completed',
        );
        check(waiting.length === 0, `still waiting: #${waiting.map((d) => d.id).join(', #')}`);
        return `#${b} then #${a}`;
      },
    ],
  ];
}

function addSteps(f: Files): Step[] {
  return [
    [
      'batchExpand',
      async () => {
        const pattern = `${f.p.base}/file/b*.bin?size=1024`;
        const urls = await invoke('batch_expand', { req: { pattern, mode: 'numbers', from: '1', to: '3', width: 2 } });
        check(urls.length === 3 && urls[0].includes('/b01.bin'), urls.join(' '));
        return `${urls.length} addresses`;
      },
    ],
    [
      'pending links: create + add',
      async () => {
        const urls = [1, 2, 3].map((n) => f.url(`st-link${n}.bin`, 2048));
        const list = await invoke('new_pending_links', { urls, source: 'batch' });
        f.lists.push(list);
        const got = await invoke('get_pending_links', { id: list });
        check(got.links.length === 3, `${got.links.length} links`);
        const ids = await invoke('add_links', {
          req: { pendingId: list, urls: urls.slice(0, 2), saveDir: f.p.dir, startNow: false },
        });
        f.added.push(...ids);
        check(ids.length === 2, `${ids.length} ids`);
        const clip = await invoke('new_pending_links', { urls: [urls[2]], source: 'clipboard' });
        f.lists.push(clip);
        await invoke('cancel_pending_links', { id: clip });
        return `added #${ids.join(', #')}`;
      },
    ],
    [
      'pending add: url → probe → confirm',
      async () => {
        const url = f.url('st-pending.zip', 4096);
        const pid = await invoke('new_pending_from_url', { url });
        f.offers.push(pid);
        check((await invoke('get_pending', { id: pid })).url === url, 'the offer has another address');
        const probed = await invoke('probe_pending', { id: pid });
        check(probed.size === 4096, `size ${probed.size}`);
        const id = await invoke('confirm_pending', {
          id: pid,
          req: { url, saveDir: f.p.dir, startNow: true, duplicateAction: 'rename' },
        });
        f.added.push(id);
        await waitStatus(id, ['completed'], 30_000);
        const again = await invoke('new_pending_from_url', { url });
        f.offers.push(again);
        await invoke('cancel_pending', { id: again });
        return `#${id}`;
      },
    ],
    [
      'export + import list',
      async () => {
        const counts: number[] = [];
        for (const format of ['txt', 'ef2', 'json'])
          counts.push(await invoke('export_list', { path: `${f.p.dir}/list.${format}`, format, ids: f.added }));
        check(counts[0] > 0 && counts.every((n) => n === counts[0]), `counts ${counts.join('/')}`);
        const imported = await invoke('import_list', { path: `${f.p.dir}/list.ef2` });
        if (imported.pendingLinksId !== null) f.lists.push(imported.pendingLinksId);
        check(imported.count === counts[0] && imported.pendingLinksId !== null, `imported ${imported.count}`);
        await invoke('cancel_pending_links', { id: imported.pendingLinksId });
        return `${counts[0]} links`;
      },
    ],
    [
      'grabber: crawl test page',
      async () => {
        const id = await invoke('grabber_start', { project: grabberProject(`${f.p.base}/`, 1) });
        const until = Date.now() + 30_000;
        for (;;) {
          const s = await invoke('grabber_state', { id });
          if (s.done) {
            check(s.files.length >= 4, `${s.files.length} files`);
            return `${s.files.length} files on ${s.pagesExplored} pages`;
          }
          check(Date.now() < until, 'grabber timeout');
          await sleep(200);
        }
      },
    ],
  ];
}

export function grabberProject(startUrl: string, depth: number): GrabberProject {
  return {
    startUrl,
    depth,
    otherSitesDepth: 0,
    sameSiteOnly: true,
    includePatterns: [],
    excludePatterns: [],
    fileTypes: ['zip', 'pdf', 'mp3', 'exe', 'iso'],
    minSizeKb: 0,
    maxSizeKb: 0,
    maxPages: 20,
    concurrency: 2,
    user: null,
    password: null,
    cookies: null,
  };
}

export function firstSteps(f: Files): Step[] {
  const basic = { id: 0 };
  return [...settingsSteps(f), ...downloadSteps(f, basic), ...addSteps(f)];
}

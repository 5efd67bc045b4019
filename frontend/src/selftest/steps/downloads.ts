// One download's life: probed, added, paused and resumed, edited, moved, downloaded again.
import { invoke } from '../../shell/bridge';
import { check, type Files, sleep, waitStatus } from '../run';
import { MB, type Step } from './common';

/** A probe of a file on the test site. */
export function probeSteps(f: Files): Step[] {
  return [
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

/** The download `basic` is added by the first step and moved and fetched again by later ones. */
export function downloadSteps(f: Files, basic: { id: number }): Step[] {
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
  ];
}

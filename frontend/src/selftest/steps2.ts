// The full run's second half: streams, the ZIP preview, leftover part files, categories, queue flags,
// grabber projects and the clean-up.
import { invoke } from '../shell/bridge';
import { check, type Files, sleep, waitStatus } from './run';
import { grabberProject, type Step, withSettingsRestored } from './steps';

const ZIP_NAMES = 'alpha.bin,docs/beta.dat,readme.txt';

function mediaAndZipSteps(f: Files): Step[] {
  const zip = { id: 0 };
  return [
    [
      'media: probe + download HLS',
      async () => {
        const url = `${f.p.base}/media/hls/master.m3u8`;
        const r = await invoke('probe_url', { req: { url } });
        const variants = r.media?.variants ?? [];
        check(r.kind === 'hls' && variants.length === 2, `${r.kind} with ${variants.length} variants`);
        const last = variants[variants.length - 1];
        const id = await f.addRequest({ url, kind: 'hls', mediaVariant: last.id, fileName: 'st-movie.mp4' });
        const d = await waitStatus(id, ['completed'], 90_000);
        check(d.size, 'no size');
        return `${last.label}: ${d.size} bytes`;
      },
    ],
    [
      'zip preview: remote (not downloaded)',
      async () => {
        zip.id = await f.addRequest({ url: `${f.p.base}/media/test.zip`, startNow: false });
        const listing = await invoke('zip_preview', { id: zip.id });
        const names = listing.entries.filter((e) => !e.isDir).map((e) => e.name);
        check(names.sort().join(',') === ZIP_NAMES, names.join(','));
        return names.join(', ');
      },
    ],
    [
      'zip preview: completed file',
      async () => {
        await invoke('start_downloads', { ids: [zip.id] });
        await waitStatus(zip.id, ['completed']);
        const listing = await invoke('zip_preview', { id: zip.id });
        const readme = listing.entries.find((e) => e.name === 'readme.txt');
        check(readme?.size === 11, `readme.txt of ${readme?.size} bytes`);
        return 'readme.txt 11 bytes';
      },
    ],
  ];
}

function settingsBoundSteps(f: Files): Step[] {
  return [
    [
      'leftover partial files: find + delete',
      () =>
        withSettingsRestored(async () => {
          await invoke('selftest_plant_orphan', { name: 'orphan-test' });
          const s = await invoke('get_settings');
          await invoke('save_settings', { settings: { ...s, defaultSaveDir: f.p.dir } });
          const isOurs = (path: string) => {
            const base = path.slice(path.lastIndexOf('/') + 1);
            return base.startsWith('orphan-test') && base.endsWith('.jorvpart');
          };
          const found = (await invoke('find_orphan_parts')).filter((o) => isOurs(o.path));
          check(found.length > 0, 'the planted part file is not listed');
          const deleted = await invoke('delete_orphan_parts', { paths: found.map((o) => o.path) });
          check(deleted === 1, `${deleted} deleted`);
          check(!(await invoke('find_orphan_parts')).some((o) => isOurs(o.path)), 'still listed');
          return found[0].path;
        }),
    ],
    [
      'category site filter',
      () =>
        withSettingsRestored(async () => {
          const s = await invoke('get_settings');
          const category = {
            id: 'st-sitecat',
            name: 'SiteCat',
            extensions: ['bin'],
            saveDir: `${f.p.dir}/sitecat`,
            builtin: false,
            sites: ['127.0.0.1'],
          };
          await invoke('save_settings', { settings: { ...s, categories: [...s.categories, category] } });
          const url = f.url('st-cat.bin', 1024);
          const here = await invoke('probe_url', { req: { url } });
          check(here.category === 'st-sitecat', `127.0.0.1 probes into ${here.category}`);
          const other = new URL(url);
          other.hostname = 'localhost';
          const there = await invoke('probe_url', { req: { url: other.toString() } });
          check(there.category !== 'st-sitecat', 'localhost probes into SiteCat too');
          return `127.0.0.1 → ${here.category}, localhost → ${there.category}`;
        }),
    ],
  ];
}

function flagSteps(f: Files): Step[] {
  return [
    [
      'queue: start on launch + wake flags stored',
      async () => {
        const q = await invoke('create_queue', { name: 'Selftest launch queue' });
        try {
          const schedule = { ...q.schedule, wakeToStart: true };
          await invoke('update_queue', { queue: { ...q, startOnLaunch: true, schedule } });
          const listed = (await invoke('list_queues')).find((x) => x.id === q.id);
          check(listed?.startOnLaunch && listed.schedule.wakeToStart, 'the flags were not kept');
          return q.id;
        } finally {
          await invoke('delete_queue', { id: q.id });
        }
      },
    ],
    [
      'grabber project save + load',
      async () => {
        const project = {
          ...grabberProject(`${f.p.base}/`, 2),
          includePatterns: ['*.zip'],
          user: 'selftest',
          password: 'not-for-the-file',
        };
        const path = await invoke('grabber_save_project', { path: `${f.p.dir}/st-project.json`, project });
        const loaded = await invoke('grabber_load_project', { path });
        check(loaded.startUrl === project.startUrl && loaded.depth === 2, `${loaded.startUrl} depth ${loaded.depth}`);
        check(loaded.includePatterns.join(',') === '*.zip', `patterns ${loaded.includePatterns.join(',')}`);
        check(!loaded.password, 'password was written to the project file');
        return path;
      },
    ],
    [
      'media: audio only',
      async () => {
        const url = `${f.p.base}/media/hls2/master.m3u8`;
        const r = await invoke('probe_url', { req: { url } });
        const audio = r.media?.audio ?? [];
        check(audio.length > 0, 'no audio rendition');
        const id = await f.addRequest({
          url,
          kind: 'hls',
          mediaAudioOnly: true,
          mediaAudio: audio[0].id,
          fileName: 'st-audio.mp4',
        });
        const d = await waitStatus(id, ['completed'], 90_000);
        check(d.fileName.endsWith('.m4a'), `the file is ${d.fileName}`);
        return d.fileName;
      },
    ],
    [
      'play sound',
      async () => {
        await invoke('play_sound', { kind: 'complete' });
        return 'complete';
      },
    ],
    [
      'when-done cancel (no-op)',
      async () => {
        await invoke('cancel_when_done');
        return 'cancelled';
      },
    ],
  ];
}

export function lastSteps(f: Files, events: () => number): Step[] {
  return [
    ...mediaAndZipSteps(f),
    ...settingsBoundSteps(f),
    ...flagSteps(f),
    [
      'events',
      async () => {
        check(events() > 0, 'no downloads-changed event arrived');
        return `${events()} downloads-changed events`;
      },
    ],
    [
      'delete with files',
      async () => {
        await invoke('delete_downloads', { ids: f.added, deleteFiles: true });
        await sleep(500);
        const left = (await invoke('list_downloads')).filter((d) => f.added.includes(d.id));
        check(left.length === 0, `still listed: #${left.map((d) => d.id).join(', #')}`);
        return `${f.added.length} deleted`;
      },
    ],
  ];
}

// What the program reports of itself and the settings it keeps, and the steps that need a setting changed
// for their while.
import { invoke } from '../../shell/bridge';
import { check, type Files } from '../run';
import { withSettingsRestored, type Step } from './common';

/** The program's report of itself and of the browser integration. */
export function settingsSteps(): Step[] {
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
  ];
}

/** The settings record patched, saved and read back, exported and imported. */
export function settingsRecordSteps(f: Files): Step[] {
  return [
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
  ];
}

/** Leftover part files and site categories, each under a setting changed for the step. */
export function settingsBoundSteps(f: Files): Step[] {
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

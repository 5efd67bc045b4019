// Calls a page must not be able to make. scripts/contract-fixture.mjs type-checks this file and expects
// an error on exactly the lines marked `fails:` (with that error code), and none elsewhere: the unmarked
// calls show that right ones still pass.
import { invoke, listen, platform } from '../../src/shell/bridge';

export async function calls() {
  const detail = await invoke('get_download', { id: 7 });
  void detail.segments.length;
  void (await invoke('list_queues')).map((q) => q.name);
  void listen('downloads-changed', (delta) => delta.removed.length);

  void invoke('get_downloads', { id: 7 }); // fails: TS2345 (no such command)
  void invoke('get_download', { download: 7 }); // fails: TS2353 (no such argument)
  void invoke('get_download'); // fails: TS2554 (a required argument left out)
  void invoke('move_download', { id: 7, newPath: 3 }); // fails: TS2322 (an argument of the wrong type)
  void detail.segmentCount; // fails: TS2339 (no such key in the answer)
  void (await invoke('app_info')).build; // fails: TS2339 (no such key in the answer)
  void listen('download-changed', () => {}); // fails: TS2345 (no such event)
  void listen('toast', (t) => t.text); // fails: TS2339 (no such key in the payload)
  void platform('set_title', { text: 'x' }); // fails: TS2353 (no such argument of a window command)
}

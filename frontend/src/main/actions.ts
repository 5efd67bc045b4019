import { translate } from '../i18n/i18n';
import { addressesIn, joinPath } from '../format/filekind';
import { chooseFile, chooseFiles, chooseSavePath, copyText, readClipboard } from '../components/window';
import { invoke, invokeBytes } from '../shell/bridge';
import { callCommand, saveSettingsPatch, windowStore } from '../shell/page';
import type { ImportResult, LinkFileError } from '../shell/contract.gen';
import type { DownloadInfo } from '../shell/types';
import { isResumable, isStoppable, optionsTab, type MenuCall } from './list';

const state = () => windowStore.getState();

/** The records as they are now, with anything held back while hidden applied first. */
export function records(): ReadonlyMap<number, DownloadInfo> {
  state().flushChanges();
  return state().downloads;
}

/** One dialog of a kind at a time. */
export function openDialog(kind: string, args: Record<string, unknown> = {}) {
  if (state().modals.some((m) => m.kind === kind)) return;
  state().openModal({ kind, ...args });
}

export const focusSearch = { current: null as null | (() => void) };
export const selectAllRows = { current: null as null | (() => void) };

export const LINK_FILE_EXTENSIONS = [
  'txt',
  'csv',
  'tsv',
  'md',
  'html',
  'htm',
  'xhtml',
  'xml',
  'rss',
  'json',
  'm3u',
  'm3u8',
  'log',
  'rtf',
  'ini',
  'url',
  'webloc',
  'docx',
  'xlsx',
  'pptx',
  'odt',
  'ods',
  'odp',
  'pdf',
  'ef2',
];

export function importSummary(r: ImportResult, localErrors: LinkFileError[] = [], files = r.files) {
  const toast = state().toast;
  const errors = [...localErrors, ...(r.errors ?? [])];
  for (const e of errors.slice(0, 3)) {
    const name = e.name;
    if (e.kind === 'tooLarge')
      toast(translate('{name} is larger than 100 MB, the most Jorv reads for links.', { name }), 'warn');
    else if (e.kind === 'folder') toast(translate('{name} is a folder, not a file.', { name }), 'warn');
    else toast(translate('Could not read {name}: {error}', { name, error: e.message }), 'warn');
  }
  if (errors.length > 3) toast(translate('{n} more files could not be read.', { n: errors.length - 3 }), 'warn');
  if (r.count > 0) {
    if (r.truncated) toast(translate('Only the first {n} links were kept.', { n: r.count.toLocaleString() }), 'warn');
    else if (files > 1)
      toast(
        r.count === 1
          ? translate('Found 1 link in {files} files.', { files })
          : translate('Found {n} links in {files} files.', { n: r.count, files }),
      );
  } else if (errors.length < files) {
    toast(
      files > 1 ? translate('No links were found in those files.') : translate('No links were found in that file.'),
      'warn',
    );
  }
}

/** The link-file dialog and import; true when files were chosen. */
export async function importLinkFiles(): Promise<boolean> {
  const paths = await chooseFiles({
    title: translate('Import links from files'),
    filters: [
      { name: translate('Files with links'), extensions: LINK_FILE_EXTENSIONS },
      { name: translate('All files'), extensions: ['*'] },
    ],
  }).catch(() => []);
  if (paths.length === 0) return false;
  const r = await callCommand(invoke('import_link_files', { paths }), translate('Import failed'));
  if (r) importSummary(r);
  return true;
}

/** The largest file read for links (the engine refuses more). */
export const MAX_LINK_FILE_BYTES = 104_857_600;

export interface DroppedItem {
  name: string;
  file: File | null;
  folder: boolean;
}

/** What was dropped, taken while the drop event lasts (its items are emptied after it). */
export function droppedItems(dt: DataTransfer): DroppedItem[] {
  const out: DroppedItem[] = [];
  for (const item of Array.from(dt.items ?? [])) {
    if (item.kind !== 'file') continue;
    const file = item.getAsFile();
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    out.push({ name: file?.name ?? entry?.name ?? '', file, folder: !!entry?.isDirectory });
  }
  return out;
}

/** The body of import_dropped_files: the list's length (32-bit little-endian), the list, the files. */
export function dropBundle(files: { name: string; bytes: Uint8Array }[]): Uint8Array {
  const list = new TextEncoder().encode(JSON.stringify(files.map((f) => ({ name: f.name, size: f.bytes.length }))));
  const out = new Uint8Array(4 + list.length + files.reduce((n, f) => n + f.bytes.length, 0));
  new DataView(out.buffer).setUint32(0, list.length, true);
  out.set(list, 4);
  let at = 4 + list.length;
  for (const f of files) {
    out.set(f.bytes, at);
    at += f.bytes.length;
  }
  return out;
}

/** Dropped files read for links: folders and files over the limit are reported here, the rest sent whole. */
export async function importDroppedFiles(items: DroppedItem[]) {
  if (items.length === 0) return;
  // Why a file gave no links when the page finds it before sending.
  const local: LinkFileError[] = [];
  const read: { name: string; bytes: Uint8Array }[] = [];
  for (const it of items) {
    if (it.folder || !it.file) local.push({ kind: 'folder', name: it.name, message: '' });
    else if (it.file.size > MAX_LINK_FILE_BYTES) local.push({ kind: 'tooLarge', name: it.name, message: '' });
    else {
      try {
        read.push({ name: it.name, bytes: new Uint8Array(await it.file.arrayBuffer()) });
      } catch (err) {
        local.push({ kind: 'unreadable', name: it.name, message: err instanceof Error ? err.message : String(err) });
      }
    }
  }
  let result: ImportResult = {
    pendingLinksId: null,
    count: 0,
    files: 0,
    filesWithLinks: 0,
    errors: [],
    truncated: false,
  };
  if (read.length) {
    const answer = await callCommand(invokeBytes('import_dropped_files', dropBundle(read)), translate('Import failed'));
    if (!answer) return;
    result = answer;
  }
  importSummary(result, local, items.length);
}

export async function toggleSpeedLimiter() {
  const s = state().settings;
  const wasOn = !!s?.speedLimitEnabled;
  if (await saveSettingsPatch({ speedLimitEnabled: !wasOn })) {
    const limit = Number(state().settings?.speedLimit ?? 1024);
    state().toast(
      wasOn ? translate('Speed limiter turned off') : translate('Speed limiter on: {n} KB/s', { n: limit }),
    );
  }
}

export async function addLinksFromClipboard() {
  const links = addressesIn(await readClipboard());
  if (links.length === 0) {
    state().toast(translate('The clipboard does not contain any links.'), 'warn');
    return;
  }
  await callCommand(
    invoke('new_pending_links', { urls: links, source: 'clipboard' }),
    translate('Could not add links'),
  );
}

export function deleteCompleted() {
  // Before every row is in, the program's count of the whole list.
  const pending = state().pending;
  const n = pending
    ? (pending.counts.nodes.find((c) => c.node === 'finished')?.count ?? 0)
    : [...records().values()].filter((d) => d.status === 'completed').length;
  if (n === 0) {
    state().toast(translate('There are no completed downloads in the list.'));
    return;
  }
  const run = async () => {
    const removed = await callCommand(invoke('delete_completed'));
    if (typeof removed === 'number')
      state().toast(
        removed === 1
          ? translate('Removed {n} completed download from the list.', { n: removed })
          : translate('Removed {n} completed downloads from the list.', { n: removed }),
      );
  };
  if (state().settings?.confirmDelete === false) void run();
  else
    openDialog('confirm', {
      title: translate('Delete completed'),
      message:
        n === 1
          ? translate('Remove {n} completed download from the list? The files stay on disk.', { n })
          : translate('Remove {n} completed downloads from the list? The files stay on disk.', { n }),
      okLabel: translate('Remove'),
      onOk: run,
    });
}

export function deleteDownloads(ids: number[] = state().selected, withFiles = false) {
  if (ids.length === 0) return;
  if (state().settings?.confirmDelete === false) {
    void callCommand(invoke('delete_downloads', { ids, deleteFiles: withFiles }), translate('Delete failed'));
    return;
  }
  openDialog('delete', { ids, withFiles });
}

export async function copyUrls(ids: number[] = state().selected) {
  const all = records();
  const urls = ids.map((id) => all.get(id)?.url).filter((u): u is string => !!u);
  if (urls.length === 0) return;
  if (await copyText(urls.join('\n')))
    state().toast(
      urls.length === 1 ? translate('Address copied') : translate('{n} addresses copied', { n: urls.length }),
    );
}

export async function moveRename(id: number) {
  const d = records().get(id);
  if (!d) return;
  const path = await chooseSavePath({
    title: translate('Move / rename'),
    defaultPath: joinPath(d.saveDir, d.fileName),
  }).catch(() => null);
  // The save dialog asked before choosing a file that is there: the user said to replace it.
  if (path) await callCommand(invoke('move_download', { id, newPath: path, replace: true }), translate('Move failed'));
}

export async function openWith(id: number) {
  const app = await chooseFile({ title: translate('Choose an application') }).catch(() => null);
  if (app) await callCommand(invoke('open_with', { id, appPath: app }), translate('Could not open the file'));
}

export function activate(id: number) {
  const d = records().get(id);
  if (!d) return;
  if (d.status === 'completed') {
    if (state().settings?.doubleClickAction === 'properties') openDialog('properties', { id });
    else void callCommand(invoke('open_file', { id }), translate('Could not open the file'));
  } else void invoke('open_window', { kind: 'progress', id }).catch(() => {});
}

export function resume(ids: number[] = state().selected) {
  const all = records();
  const ok = ids.filter((id) => {
    const d = all.get(id);
    return d && isResumable(d);
  });
  if (ok.length) void callCommand(invoke('start_downloads', { ids: ok }), translate('Could not resume'));
}

export function stop(ids: number[] = state().selected) {
  const all = records();
  const ok = ids.filter((id) => {
    const d = all.get(id);
    return d && isStoppable(d);
  });
  if (ok.length) void callCommand(invoke('pause_downloads', { ids: ok }), translate('Could not stop'));
}

export const startQueue = (id: string) =>
  void callCommand(invoke('start_queue', { id }), translate('Could not start the queue'));
export const stopQueue = (id: string) =>
  void callCommand(invoke('stop_queue', { id }), translate('Could not stop the queue'));
export const setQueue = (ids: number[], queueId: string | null) =>
  void callCommand(invoke('set_queue', { ids, queueId }));

/** Runs a named action of the window, as the menus, the menu-action event and the shortcuts ask. */
export function runAction(call: MenuCall) {
  switch (call.action) {
    case 'addUrl':
      return openDialog('addUrl');
    case 'addBatch':
      return openDialog('batch');
    case 'addBatchClipboard':
      return void addLinksFromClipboard();
    case 'import':
      return void importLinkFiles();
    case 'export':
      return openDialog('export', { ids: [...state().selected] });
    case 'grabber':
      return openDialog('grabber');
    case 'scheduler':
      return openDialog('scheduler', { queueId: null });
    case 'about':
      return openDialog('about');
    case 'feedback':
      return openDialog('feedbackPrompt');
    case 'checkUpdates':
      return openDialog('update', { info: null });
    case 'options':
      return openDialog('options', call.tab === undefined ? {} : { tab: optionsTab(call.tab) });
    case 'resume':
      return resume();
    case 'stop':
      return stop();
    case 'stopAll':
      return void callCommand(invoke('stop_all'));
    case 'delete':
      return deleteDownloads();
    case 'deleteCompleted':
      return deleteCompleted();
    case 'startQueue':
      return startQueue(call.id);
    case 'stopQueue':
      return stopQueue(call.id);
    case 'speedLimiterToggle':
      return void toggleSpeedLimiter();
    case 'find':
      return focusSearch.current?.();
  }
}

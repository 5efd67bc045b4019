import { translate } from '../i18n/i18n';
import { addressesIn, joinPath } from '../format/filekind';
import { chooseFile, chooseFiles, chooseSavePath, copyText, readClipboard } from '../components/window';
import { invoke } from '../shell/bridge';
import { callCommand, saveSettingsPatch, windowStore } from '../shell/page';
import type { DownloadInfo } from '../shell/types';
import { isResumable, isStoppable, optionsTab, type MenuCall } from './list';

const state = () => windowStore.getState();

/** The records as they are now, with anything held back while hidden applied first. */
export function records(): Map<number, DownloadInfo> {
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
  'txt', 'csv', 'tsv', 'md', 'html', 'htm', 'xhtml', 'xml', 'rss', 'json', 'm3u', 'm3u8', 'log', 'rtf', 'ini', 'url',
  'webloc', 'docx', 'xlsx', 'pptx', 'odt', 'ods', 'odp', 'pdf', 'ef2',
];

interface ImportError {
  kind?: string;
  name?: string;
  file?: string;
  path?: string;
  error?: string;
}
export interface ImportResult {
  pendingLinksId: number | null;
  count: number;
  files: number;
  filesWithLinks: number;
  errors: ImportError[];
  truncated: boolean;
}

export function importSummary(r: ImportResult, localErrors: ImportError[] = [], files = r.files) {
  const toast = state().toast;
  const errors = [...localErrors, ...(r.errors ?? [])];
  for (const e of errors.slice(0, 3)) {
    const name = e.name ?? e.file ?? e.path ?? '';
    if (e.kind === 'tooLarge') toast(translate('{name} is larger than 100 MB, the most Jorv reads for links.', { name }), 'warn');
    else if (e.kind === 'folder') toast(translate('{name} is a folder, not a file.', { name }), 'warn');
    else toast(translate('Could not read {name}: {error}', { name, error: e.error ?? '' }), 'warn');
  }
  if (errors.length > 3) toast(translate('{n} more files could not be read.', { n: errors.length - 3 }), 'warn');
  if (r.count > 0) {
    if (r.truncated) toast(translate('Only the first {n} links were kept.', { n: r.count.toLocaleString() }), 'warn');
    else if (files > 1)
      toast(r.count === 1 ? translate('Found 1 link in {files} files.', { files }) : translate('Found {n} links in {files} files.', { n: r.count, files }));
  } else if (errors.length < files) {
    toast(files > 1 ? translate('No links were found in those files.') : translate('No links were found in that file.'), 'warn');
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

export async function toggleSpeedLimiter() {
  const s = state().settings;
  const wasOn = !!s?.speedLimitEnabled;
  if (await saveSettingsPatch({ speedLimitEnabled: !wasOn })) {
    const limit = Number(state().settings?.speedLimit ?? 1024);
    state().toast(wasOn ? translate('Speed limiter turned off') : translate('Speed limiter on: {n} KB/s', { n: limit }));
  }
}

export async function addLinksFromClipboard() {
  const links = addressesIn(await readClipboard());
  if (links.length === 0) {
    state().toast(translate('The clipboard does not contain any links.'), 'warn');
    return;
  }
  await callCommand(invoke('new_pending_links', { urls: links, source: 'clipboard' }), translate('Could not add links'));
}

export function deleteCompleted() {
  const n = [...records().values()].filter((d) => d.status === 'completed').length;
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
    state().toast(urls.length === 1 ? translate('Address copied') : translate('{n} addresses copied', { n: urls.length }));
}

export async function moveRename(id: number) {
  const d = records().get(id);
  if (!d) return;
  const path = await chooseSavePath({ title: translate('Move / rename'), defaultPath: joinPath(d.saveDir, d.fileName) }).catch(() => null);
  if (path) await callCommand(invoke('move_download', { id, newPath: path }), translate('Move failed'));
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

export const startQueue = (id: string) => void callCommand(invoke('start_queue', { id }), translate('Could not start the queue'));
export const stopQueue = (id: string) => void callCommand(invoke('stop_queue', { id }), translate('Could not stop the queue'));
export const setQueue = (ids: number[], queueId: string | null) => void callCommand(invoke('set_queue', { ids, queueId }));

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

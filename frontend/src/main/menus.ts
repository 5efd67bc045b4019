import { translate } from '../i18n/i18n';
import { builtinName } from '../format/format';
import { canPlayWhileDownloading } from '../format/filekind';
import { invoke } from '../shell/bridge';
import { callCommand, patchUi, readUi, saveSettingsPatch, windowStore } from '../shell/page';
import type { PopupItem } from '../shell/store';
import type { DownloadInfo, QueueView, Settings } from '../shell/types';
import { THEMES } from '../theme/themes';
import * as A from './actions';
import { COLUMN_DEFS, defaultColumns, isResumable, isStoppable, normaliseColumns, type Column } from './list';

const state = () => windowStore.getState();
const SEP: PopupItem = { separator: true };
export const mod = () => 'Ctrl+';

/** Queues as a submenu; `want` keeps only the stopped or only the running ones enabled. */
export function queueItems(
  queues: readonly QueueView[],
  onPick: (id: string) => void,
  want?: 'stopped' | 'running',
): PopupItem[] {
  if (queues.length === 0) return [{ label: translate('(no queues)'), disabled: true }];
  return queues.map((q) => ({
    label: q.running ? translate('{name}  (running)', { name: builtinName(q.name) }) : builtinName(q.name),
    disabled: want === 'stopped' ? q.running : want === 'running' ? !q.running : false,
    onClick: () => onPick(q.id),
  }));
}

interface SelectionFacts {
  ids: number[];
  single: DownloadInfo | null;
  anyResumable: boolean;
  anyStoppable: boolean;
  anyQueued: boolean;
}

export function selectionFacts(): SelectionFacts {
  const all = A.records();
  const ids = state().selected.filter((id) => all.has(id));
  const list = ids.map((id) => all.get(id)!);
  return {
    ids,
    single: list.length === 1 ? list[0] : null,
    anyResumable: list.some(isResumable),
    anyStoppable: list.some(isStoppable),
    anyQueued: list.some((d) => !!d.queueId),
  };
}

export function listMenu(): PopupItem[] {
  const f = selectionFacts();
  if (f.ids.length === 0)
    return [
      { label: translate('Add URL…'), onClick: () => A.openDialog('addUrl') },
      { label: translate('Add batch download…'), onClick: () => A.openDialog('batch') },
      SEP,
      { label: translate('Select all'), shortcut: `${mod()}A`, onClick: () => A.selectAllRows.current?.() },
      { label: translate('Delete completed…'), onClick: A.deleteCompleted },
    ];
  const d = f.single;
  const items: PopupItem[] = [];
  if (d && canPlayWhileDownloading(d))
    items.push({
      label: translate('Play'),
      onClick: () => void callCommand(invoke('play_download', { id: d.id }), translate('Could not play the file')),
    });
  const done = d?.status === 'completed';
  items.push(
    {
      label: translate('Open'),
      disabled: !done,
      onClick: () => d && void callCommand(invoke('open_file', { id: d.id }), translate('Could not open the file')),
    },
    { label: translate('Open With…'), disabled: !done, onClick: () => d && void A.openWith(d.id) },
    {
      label: translate('Open Folder'),
      disabled: !d,
      onClick: () => d && void callCommand(invoke('open_folder', { id: d.id }), translate('Could not open the folder')),
    },
    { label: translate('Move/Rename…'), disabled: !d, onClick: () => d && void A.moveRename(d.id) },
  );
  if (d && /\.zip$/i.test(d.fileName) && (d.kind === 'http' || d.kind === 'ftp'))
    items.push({ label: translate('Preview ZIP contents…'), onClick: () => A.openDialog('zipPreview', { id: d.id }) });
  items.push(
    SEP,
    {
      label: translate('Redownload'),
      disabled: !d,
      onClick: () =>
        d && void callCommand(invoke('redownload', { id: d.id }), translate('Could not restart the download')),
    },
    { label: translate('Resume'), disabled: !f.anyResumable, onClick: () => A.resume(f.ids) },
    { label: translate('Stop'), disabled: !f.anyStoppable, onClick: () => A.stop(f.ids) },
    {
      label: translate('Refresh Download Address'),
      disabled: !d || done,
      onClick: () =>
        d && void callCommand(invoke('refresh_address', { id: d.id }), translate('Could not refresh the address')),
    },
    SEP,
    { label: translate('Add to Queue'), submenu: queueItems(state().queues, (q) => A.setQueue(f.ids, q)) },
    { label: translate('Remove from Queue'), disabled: !f.anyQueued, onClick: () => A.setQueue(f.ids, null) },
    SEP,
    { label: translate('Remove'), shortcut: translate('Del'), onClick: () => A.deleteDownloads(f.ids, false) },
    { label: translate('Delete with File'), onClick: () => A.deleteDownloads(f.ids, true) },
    SEP,
    { label: f.ids.length > 1 ? translate('Copy URLs') : translate('Copy URL'), onClick: () => void A.copyUrls(f.ids) },
    { label: translate('Properties…'), disabled: !d, onClick: () => d && A.openDialog('properties', { id: d.id }) },
  );
  return items;
}

export function columnsOf(): Column[] {
  return normaliseColumns(readUi('columns', null));
}

export function columnMenu(): PopupItem[] {
  const cols = columnsOf();
  const items: PopupItem[] = COLUMN_DEFS.map((def) => {
    const col = cols.find((c) => c.id === def.id)!;
    return {
      label: translate(def.title),
      checked: col.visible,
      disabled: def.id === 'name',
      keepOpen: true,
      onClick: () => {
        patchUi({ columns: columnsOf().map((c) => (c.id === def.id ? { ...c, visible: !c.visible } : c)) });
        // redraw the open menu with the new checks
        const popup = state().popup;
        if (popup?.tag === 'columns') state().openPopup({ ...popup, items: columnMenu() });
      },
    };
  });
  items.push(SEP, {
    label: translate('Reset columns'),
    onClick: () => patchUi({ columns: defaultColumns(), sort: null }),
  });
  return items;
}

export function menuBar() {
  const s = (): Partial<Settings> => state().settings ?? {};
  const tasks = (): PopupItem[] => [
    { label: translate('Add URL…'), shortcut: `${mod()}N`, onClick: () => A.openDialog('addUrl') },
    { label: translate('Add batch download…'), onClick: () => A.openDialog('batch') },
    { label: translate('Add batch from clipboard'), onClick: () => void A.addLinksFromClipboard() },
    { label: translate('Add links from files…'), onClick: () => void A.importLinkFiles() },
    {
      label: translate('Grab links copied to the clipboard'),
      checked: !!s().monitorClipboard,
      onClick: () => void saveSettingsPatch({ monitorClipboard: !s().monitorClipboard }),
    },
    SEP,
    { label: translate('Site Grabber…'), onClick: () => A.openDialog('grabber') },
    SEP,
    { label: translate('Scheduler…'), onClick: () => A.openDialog('scheduler', { queueId: null }) },
    { label: translate('Start queue'), submenu: queueItems(state().queues, A.startQueue, 'stopped') },
    { label: translate('Stop queue'), submenu: queueItems(state().queues, A.stopQueue, 'running') },
    SEP,
    { label: translate('Quit Jorv'), shortcut: `${mod()}Q`, onClick: () => void callCommand(invoke('quit_app')) },
  ];
  const file = (): PopupItem[] => {
    const f = selectionFacts();
    const d = f.single;
    const done = d?.status === 'completed';
    return [
      {
        label: translate('Open'),
        disabled: !done,
        onClick: () => d && void callCommand(invoke('open_file', { id: d.id }), translate('Could not open the file')),
      },
      { label: translate('Open With…'), disabled: !done, onClick: () => d && void A.openWith(d.id) },
      {
        label: translate('Open Folder'),
        disabled: !d,
        onClick: () =>
          d && void callCommand(invoke('open_folder', { id: d.id }), translate('Could not open the folder')),
      },
      { label: translate('Move/Rename…'), disabled: !d, onClick: () => d && void A.moveRename(d.id) },
      { label: translate('Properties…'), disabled: !d, onClick: () => d && A.openDialog('properties', { id: d.id }) },
      SEP,
      { label: translate('Import list…'), onClick: () => void A.importLinkFiles() },
      { label: translate('Export list…'), onClick: () => A.openDialog('export', { ids: f.ids }) },
    ];
  };
  const downloads = (): PopupItem[] => {
    const f = selectionFacts();
    const d = f.single;
    const limiterOn = !!s().speedLimitEnabled;
    return [
      { label: translate('Resume'), disabled: !f.anyResumable, onClick: () => A.resume(f.ids) },
      { label: translate('Stop'), disabled: !f.anyStoppable, onClick: () => A.stop(f.ids) },
      { label: translate('Resume all'), onClick: () => void callCommand(invoke('resume_all')) },
      { label: translate('Stop all'), onClick: () => void callCommand(invoke('stop_all')) },
      SEP,
      {
        label: translate('Redownload'),
        disabled: !d,
        onClick: () =>
          d && void callCommand(invoke('redownload', { id: d.id }), translate('Could not restart the download')),
      },
      {
        label: translate('Refresh download address'),
        disabled: !d || d.status === 'completed',
        onClick: () =>
          d && void callCommand(invoke('refresh_address', { id: d.id }), translate('Could not refresh the address')),
      },
      SEP,
      {
        label: translate('Delete…'),
        shortcut: translate('Del'),
        disabled: f.ids.length === 0,
        onClick: () => A.deleteDownloads(f.ids),
      },
      { label: translate('Delete completed…'), onClick: A.deleteCompleted },
      SEP,
      {
        label: translate('Speed limiter'),
        submenu: [
          {
            label: translate('Turn on'),
            radio: true,
            checked: limiterOn,
            onClick: () => !limiterOn && void A.toggleSpeedLimiter(),
          },
          {
            label: translate('Turn off'),
            radio: true,
            checked: !limiterOn,
            onClick: () => limiterOn && void A.toggleSpeedLimiter(),
          },
          SEP,
          { label: translate('Settings…'), onClick: () => A.openDialog('options', { tab: 'speed' }) },
        ],
      },
      { label: translate('Options…'), shortcut: `${mod()},`, onClick: () => A.openDialog('options') },
    ];
  };
  const view = (): PopupItem[] => {
    const style = (s().toolbarStyle as string) ?? 'large';
    const theme = (s().theme as string) ?? 'system';
    const styleItem = (id: string, label: string): PopupItem => ({
      label,
      radio: true,
      checked: style === id,
      onClick: () => void saveSettingsPatch({ toolbarStyle: id }),
    });
    const themes: PopupItem[] = [];
    for (const t of THEMES) {
      themes.push({
        label: translate(t.name),
        radio: true,
        checked: theme === t.id,
        onClick: () => void saveSettingsPatch({ theme: t.id }),
      });
      if (t.id === 'system') themes.push(SEP);
    }
    return [
      {
        label: translate('Toolbar'),
        checked: readUi('showToolbar', true) !== false,
        onClick: () => patchUi({ showToolbar: readUi('showToolbar', true) === false }),
      },
      {
        label: translate('Toolbar style'),
        submenu: [
          styleItem('large', translate('Large icons')),
          styleItem('small', translate('Small icons')),
          styleItem('text', translate('Text only')),
        ],
      },
      {
        label: translate('Categories panel'),
        checked: readUi('showSidebar', true) !== false,
        onClick: () => patchUi({ showSidebar: readUi('showSidebar', true) === false }),
      },
      { label: translate('Columns'), submenu: columnMenu() },
      SEP,
      { label: translate('Theme'), submenu: themes },
      SEP,
      { label: translate('Find…'), shortcut: `${mod()}F`, onClick: () => A.focusSearch.current?.() },
    ];
  };
  const help = (): PopupItem[] => [
    { label: translate('Browser integration…'), onClick: () => A.openDialog('options', { tab: 'browser' }) },
    { label: translate('Check for Updates…'), onClick: () => A.openDialog('update', { info: null }) },
    { label: translate('Report a Bug or Suggest a Feature…'), onClick: () => A.openDialog('feedbackPrompt') },
    SEP,
    { label: translate('About Jorv'), onClick: () => A.openDialog('about') },
  ];
  return [
    { label: translate('Tasks'), english: 'Tasks', items: tasks },
    { label: translate('File'), english: 'File', items: file },
    { label: translate('Downloads'), english: 'Downloads', items: downloads },
    { label: translate('View'), english: 'View', items: view },
    { label: translate('Help'), english: 'Help', items: help },
  ];
}

import './main.css';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { setWindowTitle } from '../components/window';
import { translate } from '../i18n/i18n';
import { addressesIn } from '../format/filekind';
import { bootInfo, invoke } from '../shell/bridge';
import { callCommand, readUi, useEvent, useStore, windowStore } from '../shell/page';
import { afterReady } from '../shell/reports';
import type { ToastLevel } from '../shell/store';
import type { DownloadInfo, DownloadPage } from '../shell/types';
import * as A from './actions';
import { Sidebar, Splitter, StatusBar, TitleBar, Toolbar } from './Chrome';
import { DialogLayer } from './dialogs';
import { CountdownLayer } from './dialogs/CountdownLayer';
import { DownloadList } from './DownloadList';
import { computeView, normaliseColumns, plainView, readSort, type ListView } from './list';
import { parseMenuAction } from './list';
import { playSound } from './sounds';
import { UsageCard, usePromptTriggers } from './Prompts';

const state = () => windowStore.getState();

// The rows of the first screen and the whole list's counts, asked for when the window's code loads, beside
// the page's settings: with a long list the whole of it is the slowest answer of the start. The rest follows
// in stretches, one answer at a time, so the page handles input between them. Taken by the first mount.
const FIRST_ROWS = 200;
const STRETCH = 5000;
let firstPage: ReturnType<typeof invoke<'list_downloads_page'>> | null = invoke('list_downloads_page', {
  limit: FIRST_ROWS,
});
firstPage.catch(() => {});

/** Whether the list in id order, unfiltered, shows its first rows before the rest is in. */
function drawsFirstStretch(s: ReturnType<typeof state>): boolean {
  return plainView(s.node, s.search, readSort(s.settings?.ui?.sort));
}

// The first screen's rows, taken into the store as they come; before the first mount when they come in time.
let firstTaken: Promise<DownloadPage | null> | null = null;

function takeFirstPage(alive: () => boolean): Promise<DownloadPage | null> {
  const label = translate('Could not load downloads');
  const answer = callCommand(firstPage ?? invoke('list_downloads_page', { limit: FIRST_ROWS }), label);
  firstPage = null;
  return answer.then((page) => {
    if (!page || !alive()) return null;
    state().startDownloads(page, drawsFirstStretch(state()));
    return page;
  });
}

/** Before the window's first mount: so that it draws once, with its rows, instead of empty and then again. */
export function beforeMount(): Promise<unknown> {
  firstTaken ??= takeFirstPage(() => true);
  return firstTaken;
}

async function loadDownloads(alive: () => boolean) {
  const taken = firstTaken;
  firstTaken = null;
  const page = await (taken ?? takeFirstPage(alive));
  if (!page || !alive()) return;
  const label = translate('Could not load downloads');
  let more = page.more;
  let after = page.items.at(-1)?.id ?? 0;
  // Taking in a stretch keeps the page busy for a while, and the window is shown once its first screen is
  // reported drawn: the report goes first.
  if (more && state().loaded) await afterReady(500);
  if (!alive()) return;
  while (more) {
    const next = await callCommand(invoke('list_downloads_page', { after, limit: STRETCH }), label);
    if (!alive()) return;
    // A failed stretch ends the loading with what came; later changes still arrive as events.
    state().addDownloads(next?.items ?? [], !!next?.more);
    more = !!next?.more;
    after = next?.items.at(-1)?.id ?? after;
  }
}

const NOTHING = new Map<number, DownloadInfo>();

interface ShownView {
  view: ListView;
  waiting: boolean;
  shown: number;
}

// The view is worked out inside the store's subscription and handed on only when its rows or counts
// moved, so a change event that touches no shown row's place does not draw the window again.
function useListView(): ShownView {
  const prev = useRef<ListView | null>(null);
  const last = useRef<ShownView | null>(null);
  return useStore((s) => {
    const sort = readSort(s.settings?.ui?.sort);
    // Until every row is in, only the plain view can be drawn right, and only up to the last row that came.
    const waiting = !!s.pending && !plainView(s.node, s.search, sort);
    const upTo = s.pending ? s.pending.through : undefined;
    const view = computeView(
      { downloads: waiting ? NOTHING : s.downloads, node: s.node, search: s.search, sort, queues: s.queues, upTo },
      prev.current,
    );
    prev.current = view;
    const shown = s.pending && !waiting ? s.pending.total : view.ids.length;
    const l = last.current;
    if (l && l.view.ids === view.ids && l.waiting === waiting && l.shown === shown) return l;
    last.current = { view, waiting, shown };
    return last.current;
  });
}

function isTextTarget(el: EventTarget | null): boolean {
  const e = el as HTMLElement | null;
  return !!e?.closest?.('input, textarea, select, [contenteditable="true"], [role="listbox"]');
}

function useShortcuts() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const s = state();
      if (s.modals.length || s.countdown?.action) return;
      const cmd = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (cmd && !e.altKey && key === 'f') return (e.preventDefault(), A.runAction({ action: 'find' }));
      if (cmd && !e.altKey && key === 'n') return (e.preventDefault(), A.runAction({ action: 'addUrl' }));
      if (cmd && !e.altKey && key === ',') return (e.preventDefault(), A.runAction({ action: 'options' }));
      if (isTextTarget(e.target) || s.popup) return;
      if (cmd && key === 'a') return (e.preventDefault(), A.selectAllRows.current?.());
      if (e.key === 'Delete' || (e.metaKey && e.key === 'Backspace')) {
        e.preventDefault();
        return A.deleteDownloads(s.selected, e.shiftKey);
      }
      if (e.key === 'Enter' && !cmd && !e.altKey && s.selected.length) {
        if ((e.target as HTMLElement)?.closest?.('button, a')) return;
        e.preventDefault();
        A.activate(s.selected[0]);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

async function onDrop(e: DragEvent) {
  e.preventDefault();
  const dt = e.dataTransfer;
  if (!dt) return;
  const text = dt.getData('text/uri-list') || dt.getData('text/plain') || dt.getData('text/html');
  const links = addressesIn(text);
  const items = A.droppedItems(dt);
  if (links.length === 1) await callCommand(invoke('new_pending_from_url', { url: links[0], extra: null }));
  else if (links.length > 1) await callCommand(invoke('new_pending_links', { urls: links, source: 'clipboard' }));
  else await A.importDroppedFiles(items);
}

export default function MainWindow() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    setWindowTitle('Jorv');
    let alive = true;
    void loadDownloads(() => alive);
    callCommand(invoke('list_queues')).then((list) => {
      if (list) state().setQueues(list);
    });
    invoke('app_info').then(
      (info) => setVersion(info?.version ?? null),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  useEvent('downloads-changed', (delta) => state().applyChanges(delta));
  useEvent('queues-changed', (list) => state().setQueues(list));
  useEvent('toast', (t) => state().toast(t.message, t.level as ToastLevel));
  useEvent('when-done-countdown', (c) => state().setCountdown(c && c.action ? c : null));
  useEvent('menu-action', (p) => {
    const call = parseMenuAction(p);
    if (call) A.runAction(call);
    else console.warn('unknown menu action', p);
  });
  useEvent('update-available', (info) => A.openDialog('update', { info }));
  useEvent('release-request', () => {
    const s = state();
    if (s.modals.length === 0 && !s.countdown?.action) invoke('release_main_window').catch(() => {});
  });
  useEvent('play-sound', (p) => {
    const kind = typeof p === 'string' ? p : (p as { kind?: string })?.kind;
    if (kind) playSound(kind, state().settings?.sounds as Record<string, unknown> | undefined);
  });
  useShortcuts();
  usePromptTriggers();

  const loaded = useStore((s) => s.loaded);
  const node = useStore((s) => s.node);
  const search = useStore((s) => s.search);
  useStore((s) => s.settings);
  const { view, waiting, shown } = useListView();
  // The same columns while their setting stays, so a redraw of the window keeps the rows' memo.
  const savedColumns = readUi('columns', null);
  const columns = useMemo(() => normaliseColumns(savedColumns), [savedColumns]);
  const showToolbar = readUi('showToolbar', true) !== false;
  const showSidebar = readUi('showSidebar', true) !== false;
  const sidebarWidth = Math.max(140, Math.min(420, Number(readUi('sidebarWidth', 236)) || 236));
  const sort = readSort(readUi('sort', null));

  return (
    <div class="main-window" onDragOver={(e) => e.preventDefault()} onDrop={(e) => void onDrop(e)}>
      <TitleBar version={version} />
      {showToolbar && <Toolbar />}
      <div class="main-split">
        {showSidebar && <Sidebar width={sidebarWidth} />}
        {showSidebar && <Splitter width={sidebarWidth} />}
        <DownloadList
          ids={view.ids}
          columns={columns}
          sort={sort}
          loaded={loaded && !waiting}
          node={node}
          search={search}
        />
      </div>
      <UsageCard />
      <StatusBar shown={shown} />
      <DialogLayer />
      <CountdownLayer platformName={bootInfo().platform} />
    </div>
  );
}

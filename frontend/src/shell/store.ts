import { createStore, type StoreApi } from 'zustand/vanilla';
import type { Toast, WhenDoneCountdown } from './contract.gen';
import { asRows, Rows } from './rows';
import type { DownloadInfo, DownloadPage, DownloadsDelta, ListCounts, QueueView, Settings } from './types';

export type ToastLevel = 'info' | 'warn' | 'error';
/** A toast on screen: the program's, or one the page raised itself. */
export interface ShownToast extends Toast {
  id: number;
  level: ToastLevel;
}
export interface Modal {
  kind: string;
  uid: number;
  [key: string]: unknown;
}
export interface PopupItem {
  label?: string;
  shortcut?: string;
  checked?: boolean;
  radio?: boolean;
  icon?: unknown;
  submenu?: PopupItem[];
  disabled?: boolean;
  keepOpen?: boolean;
  separator?: boolean;
  onClick?: () => void;
}
export interface Popup {
  x: number;
  y: number;
  items: PopupItem[];
  anchor?: Element | null;
  /** Names the menu, so whoever opened it can redraw it while it stays open. */
  tag?: string;
  /** Opened from the keyboard: its entry with the focus is lit from the start. */
  byKey?: boolean;
}
export interface WindowState {
  settings: Settings | null;
  /** A new value at each change; see `Rows` for what it tells of the change and its figures. */
  downloads: ReadonlyMap<number, DownloadInfo>;
  /** The rows the list shows first are in (all of them, or the first stretch of a plain view). */
  loaded: boolean;
  /** While later stretches of the list are still coming: the whole list's size and counts, the last id in. */
  pending: { total: number; counts: ListCounts; through: number } | null;
  queues: QueueView[];
  selected: number[];
  anchor: number | null;
  node: string;
  search: string;
  modals: Modal[];
  popup: Popup | null;
  toasts: ShownToast[];
  countdown: WhenDoneCountdown | null;

  setSettings(s: Settings | null): void;
  setDownloads(list: DownloadInfo[]): void;
  /** The first stretch of the list; `shown` when the list can draw it before the rest is in. */
  startDownloads(page: DownloadPage, shown: boolean): void;
  /** A later stretch; the last has `more` false. */
  addDownloads(items: DownloadInfo[], more: boolean): void;
  applyChanges(delta: DownloadsDelta): void;
  setQueues(list: QueueView[]): void;
  select(ids: number[], anchor?: number | null): void;
  setNode(node: string): void;
  setSearch(text: string): void;
  openModal(m: { kind: string; [key: string]: unknown }): void;
  closeModal(uid?: number): void;
  openPopup(p: Popup): void;
  closePopup(): void;
  toast(message: string, level?: ToastLevel): void;
  dismissToast(id: number): void;
  setCountdown(c: WhenDoneCountdown | null): void;
  /** Applies at once any change held back while the window was hidden. */
  flushChanges(): void;
}

/** What the store needs to know of its window: whether it is hidden, and when it is shown again. */
export interface WindowEnv {
  hidden(): boolean;
  /** Calls `shown` when the window becomes visible or gains focus; returns the unsubscribe. */
  watchShown(shown: () => void): () => void;
}

export const browserEnv: WindowEnv = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  watchShown(shown) {
    const onVisibility = () => {
      if (document.visibilityState === 'visible') shown();
    };
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('focus', shown);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('focus', shown);
    };
  },
};

export type WindowStore = StoreApi<WindowState> & {
  /** The `ui` patch not yet sent; merged over every settings record the store takes. */
  pendingUi: Record<string, unknown>;
};

const TOAST_KEEP = 4;
const REMOVED = Symbol('removed');

/** Two views are equal when they have the same keys with identical values (nested values by reference). */
export function sameView(a: object, b: object | undefined): boolean {
  if (!b) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function createWindowStore(env: WindowEnv = browserEnv): WindowStore {
  let nextToast = 1;
  let nextUid = 1;
  // Ids removed while later stretches are still coming: a stretch read before the removal must not bring them back.
  let gone = new Set<number>();
  let buffer: { latest: Map<number, DownloadInfo | typeof REMOVED>; removed: Set<number>; unwatch: () => void } | null =
    null;

  const api = createStore<WindowState>()((set, get) => {
    const dropBuffer = () => {
      const b = buffer;
      buffer = null;
      b?.unwatch();
      return b;
    };

    const flush = () => {
      const b = dropBuffer();
      if (!b) return;
      const { downloads, selected } = get();
      const put: DownloadInfo[] = [];
      const present: number[] = [];
      const dropped: number[] = [];
      for (const [id, value] of b.latest) {
        if (value === REMOVED) {
          dropped.push(id);
          if (downloads.has(id)) present.push(id);
        } else if (!sameView(value, downloads.get(id))) put.push(value);
      }
      const patch: Partial<WindowState> = {};
      if (put.length || present.length) patch.downloads = asRows(downloads).change(put, present);
      if (dropped.some((id) => selected.includes(id))) patch.selected = selected.filter((id) => !dropped.includes(id));
      if (patch.downloads || patch.selected) set(patch);
    };

    return {
      settings: null,
      downloads: Rows.of([]),
      loaded: false,
      pending: null,
      queues: [],
      selected: [],
      anchor: null,
      node: 'all',
      search: '',
      modals: [],
      popup: null,
      toasts: [],
      countdown: null,

      setSettings(s) {
        const pending = store.pendingUi;
        if (s && Object.keys(pending).length > 0) s = { ...s, ui: { ...(s.ui ?? {}), ...pending } };
        set({ settings: s });
      },

      setDownloads(list) {
        dropBuffer();
        gone = new Set();
        set({ downloads: Rows.of(list), loaded: true, pending: null });
      },

      startDownloads({ items, more, total, counts }, shown) {
        dropBuffer();
        gone = new Set();
        const pending = more && counts ? { total, counts, through: items.at(-1)?.id ?? 0 } : null;
        set({ downloads: Rows.of(items), loaded: shown || !pending, pending });
      },

      addDownloads(items, more) {
        const { downloads, pending } = get();
        if (!pending) return;
        const next = asRows(downloads).change(
          items.filter((d) => !gone.has(d.id)),
          [],
        );
        if (more)
          return set({ downloads: next, pending: { ...pending, through: items.at(-1)?.id ?? pending.through } });
        gone = new Set();
        set({ downloads: next, loaded: true, pending: null });
      },

      applyChanges({ items, removed }) {
        if (get().pending) for (const id of removed) gone.add(id);
        if (env.hidden() || buffer) {
          buffer ??= { latest: new Map(), removed: new Set(), unwatch: env.watchShown(flush) };
          for (const item of items) buffer.latest.set(item.id, item);
          for (const id of removed) {
            buffer.latest.set(id, REMOVED);
            buffer.removed.add(id);
          }
          if (!env.hidden()) flush();
          return;
        }
        const { downloads, selected } = get();
        const changed = items.filter((item) => !sameView(item, downloads.get(item.id)));
        if (changed.length === 0 && removed.length === 0) return;
        const patch: Partial<WindowState> = { downloads: asRows(downloads).change(changed, removed) };
        if (removed.some((id) => selected.includes(id)))
          patch.selected = selected.filter((id) => !removed.includes(id));
        set(patch);
      },

      setQueues: (list) => set({ queues: list }),
      select: (ids, anchor) => set(anchor === undefined ? { selected: ids } : { selected: ids, anchor }),
      setNode: (node) => set({ node, selected: [] }),
      setSearch: (text) => set({ search: text }),
      openModal: (m) => set({ modals: [...get().modals, { ...m, uid: nextUid++ }], popup: null }),
      closeModal(uid) {
        const modals = get().modals;
        set({ modals: uid === undefined ? modals.slice(0, -1) : modals.filter((m) => m.uid !== uid) });
      },
      openPopup: (p) => set({ popup: p }),
      closePopup() {
        if (get().popup) set({ popup: null });
      },
      toast(message, level = 'info') {
        const id = nextToast++;
        set({ toasts: [...get().toasts.slice(-TOAST_KEEP), { id, level, message }] });
        setTimeout(() => get().dismissToast(id), level === 'error' ? 8000 : 5000);
      },
      dismissToast(id) {
        const toasts = get().toasts;
        if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
      },
      setCountdown: (c) => set({ countdown: c }),
      flushChanges: () => flush(),
    };
  });
  const store = api as WindowStore;
  store.pendingUi = {};
  return store;
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createWindowStore, type WindowEnv } from '../src/shell/store';
import type { DownloadInfo } from '../src/shell/types';
import { sampleDownload } from './fixtures/downloads.mjs';

const view = (id: number, extra: Partial<DownloadInfo> = {}) => sampleDownload(id, { status: 'downloading', ...extra });

function fakeWindow() {
  let hidden = false;
  let shown: (() => void) | null = null;
  let watching = 0;
  const env: WindowEnv = {
    hidden: () => hidden,
    watchShown(cb) {
      watching++;
      shown = cb;
      return () => {
        watching--;
        shown = null;
      };
    },
  };
  return {
    env,
    hide: () => (hidden = true),
    show() {
      hidden = false;
      shown?.();
    },
    watching: () => watching,
  };
}

describe('applyChanges', () => {
  it('leaves the store untouched when every item equals the stored view and nothing is removed', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1), view(2)]);
    const before = store.getState().downloads;
    const listener = vi.fn();
    store.subscribe(listener);
    store.getState().applyChanges({ items: [view(1), view(2)], removed: [] });
    expect(listener).not.toHaveBeenCalled();
    expect(store.getState().downloads).toBe(before);
  });

  it('compares nested values by identity and key count', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1)]);
    const extraKey = { ...view(1), added: 1 } as DownloadInfo;
    store.getState().applyChanges({ items: [extraKey], removed: [] });
    expect(store.getState().downloads.get(1)).toBe(extraKey);
  });

  it('puts changed items in, takes removed ids out of the map and the selection', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1), view(2), view(3)]);
    store.getState().select([2, 3], 2);
    const changed = view(1, { downloaded: 50 });
    store.getState().applyChanges({ items: [changed, view(3)], removed: [2] });
    const s = store.getState();
    expect([...s.downloads.keys()]).toEqual([1, 3]);
    expect(s.downloads.get(1)).toBe(changed);
    expect(s.selected).toEqual([3]);
    expect(s.anchor).toBe(2);
  });

  it('buffers while hidden and applies the newest state in one step when shown', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1), view(2)]);
    store.getState().select([2]);
    w.hide();
    const listener = vi.fn();
    store.subscribe(listener);
    store.getState().applyChanges({ items: [view(1, { downloaded: 10 })], removed: [] });
    store.getState().applyChanges({ items: [view(1, { downloaded: 20 }), view(2, { downloaded: 5 })], removed: [] });
    store.getState().applyChanges({ items: [], removed: [2] });
    store.getState().applyChanges({ items: [view(4)], removed: [] });
    expect(listener).not.toHaveBeenCalled();
    expect(w.watching()).toBe(1);

    w.show();
    expect(listener).toHaveBeenCalledTimes(1);
    const s = store.getState();
    expect([...s.downloads.keys()].sort()).toEqual([1, 4]);
    expect(s.downloads.get(1)!.downloaded).toBe(20);
    expect(s.selected).toEqual([]);
    expect(w.watching()).toBe(0);
  });

  it('flushes a buffer left from a hidden period as soon as a delta arrives while visible', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1)]);
    w.hide();
    store.getState().applyChanges({ items: [view(1, { downloaded: 7 })], removed: [] });
    // visible again, but neither the visibility nor the focus event has been seen yet
    (w.env as { hidden: () => boolean }).hidden = () => false;
    store.getState().applyChanges({ items: [view(2)], removed: [] });
    expect(store.getState().downloads.get(1)!.downloaded).toBe(7);
    expect(store.getState().downloads.has(2)).toBe(true);
    expect(w.watching()).toBe(0);
  });

  it('a flush that changes nothing does not touch the store', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1)]);
    store.getState().select([1]);
    w.hide();
    store.getState().applyChanges({ items: [view(1)], removed: [9] });
    const listener = vi.fn();
    store.subscribe(listener);
    w.show();
    expect(listener).not.toHaveBeenCalled();
  });

  it('the full list discards the buffer and its listeners', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1)]);
    w.hide();
    store.getState().applyChanges({ items: [view(1, { downloaded: 99 })], removed: [] });
    store.getState().setDownloads([view(1), view(5)]);
    expect(w.watching()).toBe(0);
    w.show();
    expect(store.getState().downloads.get(1)!.downloaded).toBe(0);
    expect(store.getState().loaded).toBe(true);
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps at most five, dropping the oldest', () => {
    const store = createWindowStore(fakeWindow().env);
    for (let i = 1; i <= 6; i++) store.getState().toast(`t${i}`);
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['t2', 't3', 't4', 't5', 't6']);
    expect(store.getState().toasts.map((t) => t.id)).toEqual([2, 3, 4, 5, 6]);
    expect(store.getState().toasts[0].level).toBe('info');
  });

  it('an error stays 8 s, other levels 5 s', () => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().toast('bad', 'error');
    store.getState().toast('careful', 'warn');
    store.getState().toast('fyi');
    vi.advanceTimersByTime(4999);
    expect(store.getState().toasts).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['bad']);
    vi.advanceTimersByTime(2999);
    expect(store.getState().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.getState().toasts).toEqual([]);
  });

  it('a dismissed toast is gone at once and its timer does nothing later', () => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().toast('a');
    store.getState().toast('b');
    store.getState().dismissToast(1);
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['b']);
    vi.advanceTimersByTime(5000);
    expect(store.getState().toasts).toEqual([]);
  });
});

describe('modals and popups', () => {
  it('opening a modal gives it a uid and closes the popup; closing without a uid drops the top one', () => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().openPopup({ x: 1, y: 2, items: [] });
    store.getState().openModal({ kind: 'a' });
    store.getState().openModal({ kind: 'b' });
    store.getState().openModal({ kind: 'c' });
    expect(store.getState().popup).toBeNull();
    expect(store.getState().modals.map((m) => [m.kind, m.uid])).toEqual([
      ['a', 1],
      ['b', 2],
      ['c', 3],
    ]);
    store.getState().closeModal(2);
    store.getState().closeModal();
    expect(store.getState().modals.map((m) => m.kind)).toEqual(['a']);
  });

  it('setNode empties the selection', () => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().select([1, 2], 1);
    store.getState().setNode('finished');
    expect(store.getState().selected).toEqual([]);
    expect(store.getState().node).toBe('finished');
  });
});

describe('the list in stretches', () => {
  const counts = { nodes: [{ node: 'all', count: 5 }], active: 1, queued: 0, rate: 0 };

  it.each([
    ['a plain view draws its first stretch at once', true, true],
    ['any other view waits for the last stretch', false, false],
  ])('%s', (_, shown, loaded) => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().startDownloads({ items: [view(1), view(2)], more: true, total: 5, counts }, shown);
    expect(store.getState().loaded).toBe(loaded);
    expect(store.getState().pending).toEqual({ total: 5, counts, through: 2 });
    store.getState().addDownloads([view(3)], true);
    expect(store.getState().pending?.through).toBe(3);
    expect(store.getState().loaded).toBe(loaded);
    store.getState().addDownloads([view(4)], false);
    expect(store.getState().loaded).toBe(true);
    expect(store.getState().pending).toBeNull();
    expect([...store.getState().downloads.keys()]).toEqual([1, 2, 3, 4]);
  });

  it('a first stretch that holds the whole list leaves nothing pending', () => {
    const store = createWindowStore(fakeWindow().env);
    store.getState().startDownloads({ items: [view(1)], more: false, total: 1, counts }, false);
    expect(store.getState().loaded).toBe(true);
    expect(store.getState().pending).toBeNull();
  });

  it('an id removed before its stretch arrives stays removed, whether the window was shown or hidden', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().startDownloads({ items: [view(1)], more: true, total: 5, counts }, true);
    store.getState().applyChanges({ items: [], removed: [3] });
    w.hide();
    store.getState().applyChanges({ items: [], removed: [4] });
    w.show();
    // A stretch the program read before the removals.
    store.getState().addDownloads([view(2), view(3), view(4)], true);
    store.getState().addDownloads([view(5)], false);
    expect([...store.getState().downloads.keys()].sort()).toEqual([1, 2, 5]);
    // Once every row is in, a later list no longer remembers them.
    store.getState().setDownloads([view(3)]);
    expect([...store.getState().downloads.keys()]).toEqual([3]);
  });

  it('the first stretch discards changes held back while hidden; a stretch after the last is ignored', () => {
    const w = fakeWindow();
    const store = createWindowStore(w.env);
    store.getState().setDownloads([view(1)]);
    w.hide();
    store.getState().applyChanges({ items: [view(1, { downloaded: 99 })], removed: [] });
    store.getState().startDownloads({ items: [view(1)], more: false, total: 1, counts }, true);
    expect(w.watching()).toBe(0);
    store.getState().addDownloads([view(7)], false);
    expect([...store.getState().downloads.keys()]).toEqual([1]);
    expect(store.getState().downloads.get(1)!.downloaded).toBe(0);
  });
});

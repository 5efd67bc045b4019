// The list's menu from the keyboard: Shift+F10 and the Menu key.
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { isMenuKey } from '../components/menu';
import { windowStore } from '../shell/page';
import { listMenu } from './menus';

/** The selection's menu under its first row, or atop the list when nothing is selected. */
export function openListMenuByKey(list: HTMLElement, rowHeight: number) {
  const s = windowStore.getState();
  const first = s.selected[0];
  const row = first === undefined ? null : list.querySelector<HTMLElement>(`.dl-row[data-id="${first}"]`);
  const box = (row ?? list).getBoundingClientRect();
  const top = row ? box.bottom : box.top + rowHeight;
  s.openPopup({ x: box.left + 24, y: Math.min(top, window.innerHeight - 4), items: listMenu(), byKey: true });
}

/** The keys anywhere in the window but a text field, as long as nothing covers the list. */
export function useListMenuKeys(list: RefObject<HTMLElement>, rowHeight: number) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !isMenuKey(e) || !list.current) return;
      const s = windowStore.getState();
      const target = e.target as HTMLElement | null;
      if (s.modals.length || s.popup || target?.closest?.('input, textarea, select, [contenteditable="true"]')) return;
      e.preventDefault();
      openListMenuByKey(list.current, rowHeight);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

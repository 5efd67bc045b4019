import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { useStore, windowStore } from '../shell/page';
import type { PopupItem } from '../shell/store';
import { isFittedSize } from './fitter';
import { Glyph, Icon } from './icons';
import { menuForKey, mnemonics, type Mnemonic } from './mnemonics';

export type MenuItem = PopupItem;

function MenuRow({ item, close, menuRight }: { item: MenuItem; close: () => void; menuRight: () => number }) {
  const [open, setOpen] = useState(false);
  const [left, setLeft] = useState(false);
  if (item.separator) return <div class="menu-sep" role="separator" />;
  const activate = () => {
    if (item.disabled || item.submenu) return;
    if (!item.keepOpen) close();
    item.onClick?.();
  };
  return (
    <div
      class={`menu-item${item.disabled ? ' disabled' : ''}${open ? ' open' : ''}`}
      role={item.radio ? 'menuitemradio' : item.checked !== undefined ? 'menuitemcheckbox' : 'menuitem'}
      aria-checked={item.checked === undefined ? undefined : item.checked}
      aria-disabled={item.disabled || undefined}
      tabIndex={item.disabled ? -1 : 0}
      onMouseEnter={() => {
        if (!item.submenu) return;
        setLeft(window.innerWidth - menuRight() < 200);
        setOpen(true);
      }}
      onMouseLeave={() => setOpen(false)}
      onClick={activate}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) {
          // Left in a submenu goes back to its entry.
          if (e.key === 'ArrowLeft' && open) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
            (e.currentTarget as HTMLElement).focus();
          }
          return;
        }
        if (item.submenu && (e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowRight')) {
          e.preventDefault();
          e.stopPropagation();
          const row = e.currentTarget as HTMLElement;
          setLeft(window.innerWidth - menuRight() < 200);
          setOpen(true);
          requestAnimationFrame(() => row.querySelector<HTMLElement>('.submenu .menu-item:not(.disabled)')?.focus());
          return;
        }
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          activate();
        }
      }}
    >
      <span class="menu-check">{item.checked ? <Glyph name={item.radio ? 'dot' : 'check'} size={14} /> : null}</span>
      {item.icon ? (
        <span class="menu-icon">
          {typeof item.icon === 'string' ? <Icon name={item.icon} size={16} /> : (item.icon as JSX.Element)}
        </span>
      ) : null}
      <span class="menu-label">{item.label}</span>
      {item.shortcut && <span class="menu-shortcut">{item.shortcut}</span>}
      {item.submenu && <Glyph name="chevronRight" size={12} class="menu-more" />}
      {item.submenu && open && (
        <div class={`menu submenu${left ? ' to-left' : ''}`}>
          <Menu items={item.submenu} onClose={close} nested />
        </div>
      )}
    </div>
  );
}

/** Up and Down move among a menu's enabled entries, round its ends; Home and End go to its first and last. */
function moveInMenu(e: KeyboardEvent) {
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
  const here = (e.target as HTMLElement).closest('.menu-item');
  const menu = here?.parentElement;
  if (!here || !menu) return;
  const entries = [...menu.children].filter(
    (c): c is HTMLElement => c instanceof HTMLElement && c.matches('.menu-item:not(.disabled)'),
  );
  if (!entries.length) return;
  e.preventDefault();
  e.stopPropagation();
  const i = entries.indexOf(here as HTMLElement);
  const n = entries.length;
  const next = e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : e.key === 'ArrowDown' ? (i + 1) % n : (i - 1 + n) % n;
  entries[next].focus();
}

export function Menu({ items, onClose, nested }: { items: MenuItem[]; onClose: () => void; nested?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const body = (
    <>
      {items.map((item, i) => (
        <MenuRow
          key={i}
          item={item}
          close={onClose}
          menuRight={() => ref.current?.getBoundingClientRect().right ?? 0}
        />
      ))}
    </>
  );
  if (nested) return body;
  return (
    <div class="menu" role="menu" ref={ref} onMouseDown={(e) => e.stopPropagation()} onKeyDown={moveInMenu}>
      {body}
    </div>
  );
}

export function PopupHost() {
  const popup = useStore((s) => s.popup);
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 200, height: 200 });
  const [, relayout] = useState(0);

  useLayoutEffect(() => {
    if (!popup || !ref.current) return;
    const r = ref.current.getBoundingClientRect();
    if (r.width !== size.width || r.height !== size.height) setSize({ width: r.width, height: r.height });
  }, [popup]);

  // In the commit that takes the menu away, so that no key after it finds the focus on nothing.
  useLayoutEffect(() => {
    if (!popup) return;
    const close = () => windowStore.getState().closePopup();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target)) return;
      if (popup.anchor && popup.anchor.contains(target)) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close();
    };
    // The window fitting its height to the content is no reason to close; it only moves the popup inside.
    const onResize = () => (isFittedSize(window.innerWidth, window.innerHeight) ? relayout((n) => n + 1) : close());
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', onResize);
    // The keys go back where they were once the menu is gone, unless what it did gave them elsewhere.
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    ref.current?.querySelector<HTMLElement>('.menu-item:not(.disabled)')?.focus();
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', onResize);
      const lost = () => !document.activeElement || document.activeElement === document.body;
      const inMenu = () => !!ref.current?.contains(document.activeElement);
      if (before?.isConnected && (lost() || inMenu())) before.focus();
    };
  }, [popup]);

  if (!popup) return null;
  const x = Math.max(2, Math.min(popup.x, window.innerWidth - size.width - 4));
  let y = popup.y;
  if (y + size.height > window.innerHeight - 4) y = Math.max(2, y - size.height);
  return (
    <div class={`popup${popup.byKey ? ' by-key' : ''}`} ref={ref} style={{ left: `${x}px`, top: `${y}px` }}>
      <Menu items={popup.items} onClose={() => windowStore.getState().closePopup()} />
    </div>
  );
}

/** The keys that open a context menu from the keyboard: the Menu key and Shift+F10. */
export function isMenuKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey'>): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return (e.key === 'ContextMenu' && !e.shiftKey) || (e.key === 'F10' && e.shiftKey);
}

export function openPopupAt(e: MouseEvent, items: MenuItem[]) {
  e.preventDefault();
  windowStore.getState().openPopup({ x: e.clientX, y: e.clientY, items });
}

export function openPopupUnder(el: Element, items: MenuItem[]) {
  const r = el.getBoundingClientRect();
  windowStore.getState().openPopup({ x: r.left, y: r.bottom + 1, items, anchor: el });
}

export interface MenuBarEntry {
  label: string;
  /** The label's English text, which gives the Alt key of a label in a script no keyboard types. */
  english?: string;
  items: () => MenuItem[];
}

function MenuBarLabel({ label, mnemonic }: { label: string; mnemonic: Mnemonic | null }) {
  if (!mnemonic) return <>{label}</>;
  if (mnemonic.at < 0)
    return (
      <>
        {label}
        <span class="mnemonic">({mnemonic.key.toUpperCase()})</span>
      </>
    );
  const chars = [...label];
  return (
    <>
      {chars.slice(0, mnemonic.at).join('')}
      <u>{chars[mnemonic.at]}</u>
      {chars.slice(mnemonic.at + 1).join('')}
    </>
  );
}

/**
 * The window's menu bar. F10 opens its first menu and Alt with a menu's underlined letter opens that menu,
 * while `keys` allows (no dialog over the window); Left and Right go from menu to menu.
 */
export function MenuBar({ menus, keys }: { menus: MenuBarEntry[]; keys?: () => boolean }) {
  const [open, setOpen] = useState<number | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  // The element that had the keyboard before a menu was opened by it, to hand it back.
  const before = useRef<HTMLElement | null>(null);
  const marks = mnemonics(menus.map((m) => ({ label: m.label, english: m.english ?? m.label })));
  const openByKey = (i: number) => {
    if (open === null) before.current = document.activeElement as HTMLElement | null;
    setOpen(i);
  };
  // Handed back once the menu is gone, after any focusing that a menu opened just before still had to do.
  const restore = useRef<HTMLElement | null>(null);
  const closeByKey = () => {
    restore.current = before.current;
    before.current = null;
    setOpen(null);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing || e.ctrlKey || e.metaKey) return;
      if (open === null && keys && !keys()) return;
      if (e.key === 'F10' && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        return open === null ? openByKey(0) : closeByKey();
      }
      if (!e.altKey || e.shiftKey) return;
      const i = menuForKey(marks, e.key, e.code);
      if (i < 0) return;
      e.preventDefault();
      openByKey(i);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  useEffect(() => {
    if (open === null) {
      restore.current?.focus();
      restore.current = null;
      return;
    }
    const close = () => setOpen(null);
    const onDown = (e: MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      // Until this effect is cleaned up after the paint, a menu already taken away (an entry chosen) still
      // listens: the key then belongs to what the entry opened, a dialog's Escape above all.
      if (!bar.current?.querySelector('.menubar-drop')) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeByKey();
      } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !e.defaultPrevented) {
        e.preventDefault();
        const n = menus.length;
        setOpen((open + (e.key === 'ArrowRight' ? 1 : n - 1)) % n);
      }
    };
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('keydown', onKey);
    window.addEventListener('blur', close);
    // The open menu takes the keyboard, on its first entry that can be used.
    bar.current?.querySelector<HTMLElement>('.menubar-drop .menu-item:not(.disabled)')?.focus();
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('blur', close);
    };
  }, [open]);
  return (
    <div class="menubar" ref={bar} role="menubar">
      {menus.map((m, i) => (
        <div class="menubar-entry" key={m.label}>
          <button
            type="button"
            class={`menubar-label${open === i ? ' open' : ''}`}
            aria-haspopup="menu"
            aria-expanded={open === i}
            aria-keyshortcuts={marks[i] ? `Alt+${marks[i]!.key.toUpperCase()}` : undefined}
            onMouseDown={(e) => {
              e.preventDefault();
              setOpen(open === i ? null : i);
            }}
            onMouseEnter={() => open !== null && setOpen(i)}
          >
            <MenuBarLabel label={m.label} mnemonic={marks[i]} />
          </button>
          {open === i && (
            <div class="menubar-drop">
              <Menu items={m.items()} onClose={() => setOpen(null)} />
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

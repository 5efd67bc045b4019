import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { useStore, windowStore } from '../shell/page';
import type { PopupItem } from '../shell/store';
import { isFittedSize } from './fitter';
import { Glyph, Icon } from './icons';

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
    <div class="menu" role="menu" ref={ref} onMouseDown={(e) => e.stopPropagation()}>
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

  useEffect(() => {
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
    ref.current?.querySelector<HTMLElement>('.menu-item:not(.disabled)')?.focus();
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', onResize);
    };
  }, [popup]);

  if (!popup) return null;
  const x = Math.max(2, Math.min(popup.x, window.innerWidth - size.width - 4));
  let y = popup.y;
  if (y + size.height > window.innerHeight - 4) y = Math.max(2, y - size.height);
  return (
    <div class="popup" ref={ref} style={{ left: `${x}px`, top: `${y}px` }}>
      <Menu items={popup.items} onClose={() => windowStore.getState().closePopup()} />
    </div>
  );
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
  items: () => MenuItem[];
}

export function MenuBar({ menus }: { menus: MenuBarEntry[] }) {
  const [open, setOpen] = useState<number | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open === null) return;
    const close = () => setOpen(null);
    const onDown = (e: MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      }
    };
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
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
            onMouseDown={(e) => {
              e.preventDefault();
              setOpen(open === i ? null : i);
            }}
            onMouseEnter={() => open !== null && setOpen(i)}
          >
            {m.label}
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

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { windowStore } from '../shell/page';
import type { Modal } from '../shell/store';
import { enterForDefault } from './hooks';
import { Glyph, Icon } from './icons';

/** What a dialog of a window's stack is given: its entry, whether it is on top, and how to close it. */
export interface DialogViewProps {
  modal: Modal;
  top: boolean;
  close: () => void;
}

export interface DialogProps {
  title: ComponentChildren;
  icon?: string;
  width?: number;
  /** Only the top dialog takes keys; the ones below are drawn covered. */
  top?: boolean;
  onClose: () => void;
  /** Replaces the click on the footer's last primary button. */
  onEnter?: () => void;
  footerLeft?: ComponentChildren;
  footer?: ComponentChildren;
  children: ComponentChildren;
  class?: string;
  /** The accessible name, when the title is not plain text. */
  label?: string;
}

const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]';

/** The frame of every dialog: a title bar that drags it, a body, a footer; Escape and Enter on the top one. */
export function Dialog(props: DialogProps) {
  const { width = 480, top = true } = props;
  const box = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const propsRef = useRef(props);
  propsRef.current = props;

  // Keep the dialog inside the window whatever moved it.
  const clamp = () => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    let dx = 0;
    let dy = 0;
    if (r.right > window.innerWidth) dx = window.innerWidth - r.right;
    if (r.left + dx < 0) dx = -r.left;
    if (r.bottom > window.innerHeight) dy = window.innerHeight - r.bottom;
    if (r.top + dy < 0) dy = -r.top;
    if (dx || dy) setOffset((o) => ({ x: o.x + dx, y: o.y + dy }));
  };
  useLayoutEffect(clamp);
  useEffect(() => {
    window.addEventListener('resize', clamp);
    return () => window.removeEventListener('resize', clamp);
  }, []);

  // At once after mounting, so a key pressed right away already lands in the dialog.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const first =
      el.querySelector<HTMLElement>('[data-autofocus]:not(:disabled)') ??
      el.querySelector<HTMLElement>('.dialog-body input:not(:disabled), .dialog-body select');
    (first ?? el.querySelector<HTMLElement>('.dialog-footer .btn.primary:not(:disabled)') ?? el).focus();
  }, []);

  // Before the first paint too: a key pressed the moment the dialog appears is the dialog's.
  useLayoutEffect(() => {
    if (!top) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing || windowStore.getState().popup) return;
      const p = propsRef.current;
      if (e.key === 'Escape') {
        e.preventDefault();
        p.onClose();
        return;
      }
      if (e.key === 'Tab' && box.current) {
        // The keyboard stays inside the dialog: Tab past the last control comes back to the first.
        const all = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
          (el) => el.tabIndex >= 0 && el.offsetParent !== null,
        );
        if (all.length === 0) return;
        const at = all.indexOf(document.activeElement as HTMLElement);
        const to = e.shiftKey ? (at <= 0 ? all.length - 1 : -1) : at === all.length - 1 || at < 0 ? 0 : -1;
        if (to >= 0) {
          e.preventDefault();
          all[to].focus();
        }
        return;
      }
      // A control outside the dialog (below the backdrop) never takes the key.
      if (!enterForDefault(e, box.current)) return;
      e.preventDefault();
      if (p.onEnter) p.onEnter();
      else {
        const buttons = box.current?.querySelectorAll<HTMLButtonElement>('.dialog-footer .btn.primary:not(:disabled)');
        buttons?.[buttons.length - 1]?.click();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [top]);

  const startDrag = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    e.preventDefault();
    const sx = e.clientX;
    const sy = e.clientY;
    const start = offset;
    const move = (m: MouseEvent) => setOffset({ x: start.x + m.clientX - sx, y: start.y + m.clientY - sy });
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <div
      class={`dialog-backdrop${top ? '' : ' covered'}`}
      onMouseDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.stopPropagation()}
    >
      <div
        ref={box}
        class={`dialog ${props.class ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label ?? (typeof props.title === 'string' ? props.title : undefined)}
        tabIndex={-1}
        style={{ width: `${width}px`, transform: `translate(${offset.x}px, ${offset.y}px)` }}
        inert={!top}
      >
        <div class="dialog-title" onMouseDown={startDrag}>
          {props.icon && <Icon name={props.icon} size={18} />}
          <span class="dialog-title-text">{props.title}</span>
          <button
            type="button"
            class="dialog-close"
            title={translate('Close')}
            aria-label={translate('Close')}
            onClick={() => props.onClose()}
          >
            <Glyph name="close" size={14} />
          </button>
        </div>
        <div class="dialog-body">{props.children}</div>
        {(props.footer || props.footerLeft) && (
          <div class="dialog-footer">
            <div class="dialog-footer-left">{props.footerLeft}</div>
            <div class="dialog-footer-right">{props.footer}</div>
          </div>
        )}
      </div>
    </div>
  );
}

export interface DialogFooterProps {
  onClose: () => void;
  /** Cancel unless told. */
  closeLabel?: string;
  onOk: () => void;
  /** OK unless told. */
  okLabel?: string;
  okDisabled?: boolean;
  danger?: boolean;
  /** The primary button takes the focus when the dialog opens. */
  autofocus?: boolean;
  /** Buttons before the two. */
  children?: ComponentChildren;
}

/** The usual right-hand footer: a button that leaves without acting, then the primary one. */
export function DialogFooter(props: DialogFooterProps) {
  return (
    <>
      {props.children}
      <button type="button" class="btn" onClick={props.onClose}>
        {props.closeLabel ?? translate('Cancel')}
      </button>
      <button
        type="button"
        class={`btn primary${props.danger ? ' danger' : ''}`}
        data-autofocus={props.autofocus || undefined}
        disabled={props.okDisabled}
        onClick={props.onOk}
      >
        {props.okLabel ?? translate('OK')}
      </button>
    </>
  );
}

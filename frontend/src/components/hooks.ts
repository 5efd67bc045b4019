import { useEffect, useRef, type MutableRef } from 'preact/hooks';
import { bootInfo, platform } from '../shell/bridge';
import { windowStore } from '../shell/page';
import { createFitter, type FitWindow } from './fitter';

export function useInterval(callback: () => void, ms: number | null) {
  const ref = useRef(callback);
  ref.current = callback;
  useEffect(() => {
    if (ms === null) return;
    const handle = setInterval(() => ref.current(), ms);
    return () => clearInterval(handle);
  }, [ms]);
}

// What takes Enter itself when it has the focus: Enter there presses no default button.
const OWN_ENTER = 'textarea, button, a, select, [role="listbox"], [role="button"], [role="menuitem"]';

/**
 * Whether an Enter is for the default button: no modifier, not the end of a text composition (WebKit may give
 * its last key as 229 without `isComposing`), and not on a control of `within` that takes Enter itself.
 */
export function enterForDefault(e: KeyboardEvent, within: Element | null = document.body): boolean {
  if (e.key !== 'Enter' || e.shiftKey || e.altKey || e.metaKey || e.ctrlKey) return false;
  if (e.isComposing || e.keyCode === 229) return false;
  const focus = document.activeElement;
  return !(focus && within?.contains(focus) && focus.closest(OWN_ENTER));
}

/** Enter that nobody handled and that is for the default button, while no popup menu is open. */
export function useEnterKey(handler: (() => void) | null) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !enterForDefault(e)) return;
      if (windowStore.getState().popup || !ref.current) return;
      e.preventDefault();
      ref.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

/**
 * A window's default button: it takes the focus once it can be used and again whenever the window gets the
 * keyboard with nothing focused in its page, and an Enter for the default presses it wherever the keyboard is.
 * A window shown before its page had put the focus there, or whose view took the focus without it, so does not
 * drop its first Enter. `press` is null while the button cannot be used.
 */
export function useDefaultButton(button: MutableRef<HTMLElement | null>, press: (() => void) | null) {
  const usable = press !== null;
  useEffect(() => {
    const place = () => {
      const active = document.activeElement;
      if (usable && (!active || active === document.body)) button.current?.focus();
    };
    place();
    window.addEventListener('focus', place);
    return () => window.removeEventListener('focus', place);
  }, [usable]);
  useEnterKey(press);
}

/** Escape that nobody handled, outside a text composition and while no popup menu is open. */
export function useEscapeKey(handler: (() => void) | null) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
      if (windowStore.getState().popup || !ref.current) return;
      e.preventDefault();
      ref.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

const shellWindow: FitWindow = {
  viewportHeight: () => window.innerHeight,
  isMaximized: () => platform('is_maximized'),
  isMinimized: () => platform('is_minimized'),
  isFullscreen: () => platform('is_fullscreen'),
  innerSize: () => platform('inner_size'),
  scaleFactor: () => platform('scale_factor'),
  setSize: async (width, height) => {
    await platform('set_size', { width, height });
  },
};

/** Makes the native window as tall as the element's content (up to most of the screen). */
export function useFitWindowHeight(root: MutableRef<HTMLElement | null>) {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    el.setAttribute('data-fit-root', '');
    // Only a window of the program has a native size to fit; a plain browser tab does not.
    const fitter = window.__JORV__ && bootInfo() ? createFitter(shellWindow) : null;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const screenHeight = window.screen?.availHeight;
      const cap = screenHeight ? Math.max(200, screenHeight - 80) : 900;
      const content = Math.ceil(el.getBoundingClientRect().height);
      document.documentElement.classList.toggle('fit-capped', content > cap);
      fitter?.request(Math.min(content, cap));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    const observer = new ResizeObserver(schedule);
    observer.observe(el);
    window.addEventListener('resize', schedule);
    schedule();
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
      fitter?.dispose();
      document.documentElement.classList.remove('fit-capped');
    };
  }, []);
}

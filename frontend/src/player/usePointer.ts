import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bootInfo, platform } from '../shell/bridge';
import {
  type ControlsView,
  HIDE_AFTER_MS,
  controlsShown,
  pastDragThreshold,
  pictureClicks,
  playerWindowSize,
} from './pointer';

interface PictureActions {
  togglePlay: () => void;
  toggleFullscreen: () => void;
  fullscreen: boolean;
}

/** A press that moves far enough, outside full screen, moves the window; the click that ends it does nothing. */
export function useWindowDrag(fullscreen: boolean) {
  const press = useRef<{ x: number; y: number } | null>(null);
  const dragged = useRef(false);
  const onPointerDown = useCallback((e: PointerEvent) => {
    dragged.current = false;
    const onButton = !!(e.target as HTMLElement | null)?.closest?.('button');
    press.current = e.button === 0 && !onButton ? { x: e.clientX, y: e.clientY } : null;
  }, []);
  const onPointerMove = useCallback(
    (e: PointerEvent) => {
      const from = press.current;
      if (!from) return;
      if ((e.buttons & 1) === 0) press.current = null;
      else if (!fullscreen && pastDragThreshold(from, { x: e.clientX, y: e.clientY })) {
        press.current = null;
        dragged.current = true;
        void platform('start_drag').catch(() => undefined);
      }
    },
    [fullscreen],
  );
  const onPointerUp = useCallback(() => {
    press.current = null;
  }, []);
  return { handlers: { onPointerDown, onPointerMove, onPointerUp }, dragged };
}

/** The picture's mouse: click, double click and moving the window. */
export function usePictureMouse(actions: PictureActions) {
  const ref = useRef(actions);
  ref.current = actions;
  const clicks = useMemo(
    () =>
      pictureClicks(
        {
          now: () => performance.now(),
          later: (fn, ms) => window.setTimeout(fn, ms),
          cancel: (handle) => clearTimeout(handle),
        },
        { togglePlay: () => ref.current.togglePlay(), toggleFullscreen: () => ref.current.toggleFullscreen() },
      ),
    [],
  );
  useEffect(() => () => clicks.dispose(), [clicks]);
  const drag = useWindowDrag(actions.fullscreen);
  return {
    ...drag.handlers,
    onClick: (e: MouseEvent) => {
      if (drag.dragged.current) drag.dragged.current = false;
      else clicks.click(e.detail);
    },
    onDblClick: () => {
      if (!drag.dragged.current) clicks.doubleClick();
    },
  };
}

/** Whether the controls (and the top bar) show: a mouse move shows them, and they hide again once the rule says
 * so, checked when the rest since the last move reaches its limit. */
export function useControlsVisibility(state: Omit<ControlsView, 'pointerOver' | 'sinceMove'>) {
  // The time of the last move lives outside the state: only resting and waking render again.
  const movedAt = useRef(performance.now());
  const [rested, setRested] = useState(false);
  const restedNow = useRef(rested);
  restedNow.current = rested;
  const [pointerOver, setPointerOver] = useState(false);
  useEffect(() => {
    let x = Number.NaN;
    let y = Number.NaN;
    const moved = (e: MouseEvent) => {
      // A move event where the pointer stands still (after a change of the page under it) is not the user's.
      if (e.type === 'mousemove' && e.clientX === x && e.clientY === y) return;
      x = e.clientX;
      y = e.clientY;
      movedAt.current = performance.now();
      if (restedNow.current) setRested(false);
    };
    window.addEventListener('mousemove', moved);
    window.addEventListener('mousedown', moved);
    return () => {
      window.removeEventListener('mousemove', moved);
      window.removeEventListener('mousedown', moved);
    };
  }, []);
  useEffect(() => {
    if (rested) return;
    let timer = 0;
    const check = () => {
      const left = HIDE_AFTER_MS - (performance.now() - movedAt.current);
      if (left <= 0) setRested(true);
      else timer = window.setTimeout(check, left + 10);
    };
    check();
    return () => clearTimeout(timer);
  }, [rested]);
  const shown = controlsShown({ ...state, pointerOver, sinceMove: rested ? HIDE_AFTER_MS : 0 });
  const over = useMemo(
    () => ({ onMouseEnter: () => setPointerOver(true), onMouseLeave: () => setPointerOver(false) }),
    [],
  );
  return { shown, over };
}

/** Once, when the picture's size is first known and the window is neither full screen nor maximised: the window
 * takes the size the picture asks for on this screen, and moves to the middle. */
export function useFirstWindowSize(video: [number, number] | null, fullscreen: boolean) {
  const done = useRef(false);
  useEffect(() => {
    // Only a window of the program has a native size; a plain browser tab does not.
    if (done.current || !video || !window.__JORV__ || !bootInfo()) return;
    done.current = true;
    if (fullscreen) return;
    void (async () => {
      if (await platform('is_maximized').catch(() => true)) return;
      const [width, height] = playerWindowSize(video, [window.screen.availWidth, window.screen.availHeight]);
      await platform('set_size', { width, height });
      await platform('center');
    })().catch(() => undefined);
  }, [video, fullscreen]);
}

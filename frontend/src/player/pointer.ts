// The player's mouse rules: clicks on the picture, moving the window, the wheel, when the controls show,
// and the window's first size.

export const CLICK_DELAY_MS = 200;
export const UNDO_WINDOW_MS = 600;
export const DRAG_THRESHOLD_PX = 5;
export const HIDE_AFTER_MS = 2800;

export interface ClickClock {
  now: () => number;
  later: (fn: () => void, ms: number) => number;
  cancel: (handle: number) => void;
}

export interface ClickActions {
  togglePlay: () => void;
  toggleFullscreen: () => void;
}

/** A click toggles play only once no double click can follow it; a double click toggles full screen and takes
 * back a toggle of play that a slower first click already made. A double click whose first click landed
 * elsewhere (on a panel's backdrop, which only closes the panel) does nothing. */
export function pictureClicks(clock: ClickClock, act: ClickActions) {
  let pending: number | null = null;
  let toggledAt = -Infinity;
  let clickedAt = -Infinity;
  return {
    /** `detail` is the event's click count: the second click of a double click waits for the double click. */
    click(detail: number) {
      if (detail > 1 || pending != null) return;
      clickedAt = clock.now();
      pending = clock.later(() => {
        pending = null;
        toggledAt = clock.now();
        act.togglePlay();
      }, CLICK_DELAY_MS);
    },
    doubleClick() {
      if (clock.now() - clickedAt > UNDO_WINDOW_MS) return;
      clickedAt = -Infinity;
      if (pending != null) clock.cancel(pending);
      pending = null;
      if (clock.now() - toggledAt <= UNDO_WINDOW_MS) {
        toggledAt = -Infinity;
        act.togglePlay();
      }
      act.toggleFullscreen();
    },
    dispose() {
      if (pending != null) clock.cancel(pending);
      pending = null;
    },
  };
}

/** Whether a press that went from `from` to `to` has become a move of the window. */
export const pastDragThreshold = (from: { x: number; y: number }, to: { x: number; y: number }) =>
  Math.hypot(to.x - from.x, to.y - from.y) > DRAG_THRESHOLD_PX;

/** The volume after a turn of the wheel: up is louder. */
export const wheelVolume = (volume: number, deltaY: number) => Math.min(1, Math.max(0, volume - deltaY * 0.0015));

export interface ControlsView {
  /** The media plays (not paused, not ended). */
  running: boolean;
  /** Preparing, buffering, or a failure or unavailable card on the screen. */
  waiting: boolean;
  panelOpen: boolean;
  railDragged: boolean;
  pointerOver: boolean;
  /** Milliseconds since the mouse last moved. */
  sinceMove: number;
}

/** The controls hide only while playback runs undisturbed and the mouse has rested away from them. */
export const controlsShown = (v: ControlsView) =>
  !v.running || v.waiting || v.panelOpen || v.railDragged || v.pointerOver || v.sinceMove < HIDE_AFTER_MS;

/** The window's size for a picture of `video` on a screen whose free area is `screen` (width, height). */
export function playerWindowSize(video: [number, number], screen: [number, number]): [number, number] {
  const [vw, vh] = video;
  const [sw, sh] = screen;
  let width = Math.min(1180, 0.8 * sw, Math.max(vw, 760));
  let height = (width * vh) / vw;
  if (height > 0.85 * sh) {
    height = 0.85 * sh;
    width = (height * vw) / vh;
  }
  return [Math.round(width), Math.round(height)];
}

/** The rail's time under the pointer at `x`, for a rail spanning `left` to `left + width`. */
export function railTime(x: number, left: number, width: number, duration: number): number {
  if (!(width > 0) || !Number.isFinite(duration) || duration <= 0) return 0;
  return Math.min(1, Math.max(0, (x - left) / width)) * duration;
}

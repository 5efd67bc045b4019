// Grows or shrinks the native window to its content, without fighting a window manager that refuses.

export interface FitWindow {
  viewportHeight(): number;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  /** Physical pixels. */
  innerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  /** Logical pixels. */
  setSize(width: number, height: number): Promise<void>;
}

export interface FitClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const FIT = { minInterval: 500, shrinkDelay: 600, shrinkMin: 8, tolerance: 2, oscillationMs: 1000 } as const;

// The size this window's own fitting last asked for, so that a pop-up can tell it from a resize by the user.
let fittedTo: { width: number; height: number } | null = null;

/** Whether a viewport of this size is what the window's own fitting made it. */
export function isFittedSize(width: number, height: number): boolean {
  return (
    fittedTo !== null &&
    Math.abs(width - fittedTo.width) < FIT.tolerance &&
    Math.abs(height - fittedTo.height) < FIT.tolerance
  );
}

export interface Fitter {
  request(wanted: number): void;
  dispose(): void;
}

export function createFitter(
  win: FitWindow,
  clock: FitClock = {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  },
  log: (...args: unknown[]) => void = console.error,
): Fitter {
  let disposed = false;
  let busy = false;
  let again: number | null = null;
  let timer: unknown = null;
  let stuck: number | null = null;
  let lastAt = -Infinity;
  let lastDelta = 0;

  const logicalHeight = async () => {
    const [size, scale] = await Promise.all([win.innerSize(), win.scaleFactor()]);
    const s = scale > 0 ? scale : 1;
    return { width: size.width / s, height: size.height / s };
  };

  async function resize(wanted: number, delta: number) {
    busy = true;
    try {
      const [max, min, full] = await Promise.all([win.isMaximized(), win.isMinimized(), win.isFullscreen()]);
      if (max || min || full || disposed) return;
      const before = await logicalHeight();
      const target = before.height + delta;
      // A viewport that has not yet followed an earlier resize overstates the change; never ask for a window
      // smaller than the smallest viewport this fits.
      if (target < 40) return;
      fittedTo = { width: before.width, height: target };
      await win.setSize(before.width, target);
      lastAt = clock.now();
      lastDelta = delta;
      const after = await logicalHeight();
      if (Math.abs(after.height - target) >= FIT.tolerance) stuck = wanted;
    } catch (err) {
      stuck = wanted;
      log('fit window height:', err);
    } finally {
      busy = false;
      if (again !== null && !disposed) {
        const next = again;
        again = null;
        run(next, false);
      }
    }
  }

  function run(wanted: number, fromTimer: boolean) {
    if (disposed) return;
    if (busy) {
      again = wanted;
      return;
    }
    if (timer !== null) {
      clock.clearTimeout(timer);
      timer = null;
    }
    const viewport = win.viewportHeight();
    if (viewport < 40) return;
    const delta = wanted - viewport;
    if (Math.abs(delta) < FIT.tolerance) return;
    if (stuck !== null) {
      if (Math.abs(wanted - stuck) < FIT.tolerance) return;
      stuck = null;
    }
    if (delta < 0 && -delta < FIT.shrinkMin) return;
    const now = clock.now();
    const wait = Math.max(delta < 0 && !fromTimer ? FIT.shrinkDelay : 0, lastAt + FIT.minInterval - now);
    if (wait > 0) {
      timer = clock.setTimeout(() => {
        timer = null;
        run(wanted, true);
      }, wait);
      return;
    }
    if (delta < 0 && lastDelta > 0 && now - lastAt < FIT.oscillationMs && Math.abs(delta + lastDelta) <= 4) {
      stuck = wanted;
      return;
    }
    void resize(wanted, delta);
  }

  return {
    request: (wanted) => run(wanted, false),
    dispose() {
      disposed = true;
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
    },
  };
}

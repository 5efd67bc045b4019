import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFitter, type FitWindow } from '../src/components/fitter';

// A window whose height follows set_size unless it refuses; the page's viewport is the window's height.
function fakeWindow(opts: { scale?: number; refuse?: boolean; maximized?: boolean } = {}) {
  const scale = opts.scale ?? 1;
  const state = { width: 560, height: 300, sets: [] as number[], maximized: !!opts.maximized, fail: false };
  const win: FitWindow = {
    viewportHeight: () => state.height,
    isMaximized: async () => state.maximized,
    isMinimized: async () => false,
    isFullscreen: async () => false,
    innerSize: async () => ({ width: state.width * scale, height: state.height * scale }),
    scaleFactor: async () => scale,
    setSize: async (w, h) => {
      if (state.fail) throw new Error('no window');
      state.sets.push(h);
      expect(w).toBe(state.width);
      if (!opts.refuse) state.height = h;
    },
  };
  return { state, win };
}

describe('window fitter', () => {
  let now = 0;
  const clock = {
    now: () => now,
    setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
    clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  beforeEach(() => {
    vi.useFakeTimers();
    now = 10_000;
  });
  const advance = async (ms: number) => {
    now += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };

  it('grows at once in logical pixels and ignores differences under 2 px', async () => {
    const { state, win } = fakeWindow({ scale: 2 });
    const fit = createFitter(win, clock);
    fit.request(301);
    await advance(0);
    expect(state.sets).toEqual([]);
    fit.request(420);
    await advance(0);
    expect(state.sets).toEqual([420]);
    expect(state.height).toBe(420);
  });

  it('waits 600 ms before a shrink, ignores shrinks under 8 px, and a new request cancels the wait', async () => {
    const { state, win } = fakeWindow();
    const fit = createFitter(win, clock);
    fit.request(295);
    await advance(1000);
    expect(state.sets).toEqual([]);
    fit.request(250);
    await advance(599);
    expect(state.sets).toEqual([]);
    fit.request(240);
    await advance(599);
    expect(state.sets).toEqual([]);
    await advance(1);
    expect(state.sets).toEqual([240]);
  });

  it('never asks for a window smaller than 40 px when the viewport lags behind the window', async () => {
    const { state, win } = fakeWindow();
    const lagging = { ...win, viewportHeight: () => 600 };
    const fit = createFitter(lagging, clock);
    fit.request(280);
    await advance(1000);
    expect(state.sets).toEqual([]);
    fit.request(560);
    await advance(1000);
    expect(state.sets).toEqual([260]);
  });

  it('resizes at most every 500 ms', async () => {
    const { state, win } = fakeWindow();
    const fit = createFitter(win, clock);
    fit.request(400);
    await advance(0);
    fit.request(500);
    await advance(100);
    expect(state.sets).toEqual([400]);
    await advance(400);
    expect(state.sets).toEqual([400, 500]);
  });

  it('a window that refuses the size is left alone until a different height is wanted', async () => {
    const { state, win } = fakeWindow({ refuse: true });
    const fit = createFitter(win, clock);
    fit.request(400);
    await advance(0);
    await advance(2000);
    fit.request(401);
    await advance(2000);
    expect(state.sets).toEqual([400]);
    fit.request(450);
    await advance(0);
    expect(state.sets).toEqual([400, 450]);
  });

  it('a maximised window is not resized', async () => {
    const { state, win } = fakeWindow({ maximized: true });
    const fit = createFitter(win, clock);
    fit.request(500);
    await advance(0);
    expect(state.sets).toEqual([]);
  });

  it('a window bouncing between two heights settles', async () => {
    const { state, win } = fakeWindow();
    const fit = createFitter(win, clock);
    fit.request(320);
    await advance(0);
    expect(state.sets).toEqual([320]);
    // the content shrinks back right after the growth: a bounce, so it stays put
    fit.request(300);
    await advance(600);
    expect(state.sets).toEqual([320]);
    fit.request(300);
    await advance(2000);
    expect(state.sets).toEqual([320]);
  });

  it('a request during a resize runs again when it ends; a failure is logged and sticks', async () => {
    const { state, win } = fakeWindow();
    const log = vi.fn();
    const fit = createFitter(win, clock, log);
    fit.request(400);
    fit.request(450); // arrives while the first resize awaits the window
    await advance(0);
    expect(state.sets).toEqual([400]);
    await advance(500);
    expect(state.sets).toEqual([400, 450]);
    state.fail = true;
    await advance(1000);
    fit.request(600);
    await advance(0);
    expect(log).toHaveBeenCalledWith('fit window height:', expect.any(Error));
    state.fail = false;
    fit.request(600);
    await advance(1000);
    expect(state.sets).toEqual([400, 450]);
  });

  it('does nothing below a 40 px viewport or after disposal', async () => {
    const { state, win } = fakeWindow();
    state.height = 30;
    const fit = createFitter(win, clock);
    fit.request(300);
    await advance(0);
    state.height = 300;
    fit.request(250);
    fit.dispose();
    await advance(2000);
    fit.request(500);
    await advance(0);
    expect(state.sets).toEqual([]);
  });
});

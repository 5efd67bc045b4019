import { afterEach, describe, expect, it, vi } from 'vitest';
import { options } from 'preact';
import { runEffectsWithoutFrames } from '../src/shell/effects';

describe("a round of preact's effects", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // `visibility` of the page; the frames it draws are run by the test.
  function page(visibility: 'hidden' | 'visible') {
    vi.useFakeTimers();
    const frames: (() => void)[] = [];
    vi.stubGlobal('document', { visibilityState: visibility });
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    runEffectsWithoutFrames();
    const ran = vi.fn();
    options.requestAnimationFrame!(ran);
    return { ran, frames };
  }

  it('runs at the next task in a window not shown, which draws no frame to wait for', () => {
    const { ran, frames } = page('hidden');
    vi.advanceTimersByTime(0);
    expect(ran).toHaveBeenCalledTimes(1);
    expect(frames).toHaveLength(0);
  });

  it('waits for the next frame in a shown window, and runs once', () => {
    const shown = page('visible');
    vi.advanceTimersByTime(20);
    expect(shown.ran).not.toHaveBeenCalled();
    shown.frames[0]();
    vi.advanceTimersByTime(0);
    expect(shown.ran).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(100);
    expect(shown.ran).toHaveBeenCalledTimes(1);
  });

  it('runs 35 ms on in a shown window that draws no frame', () => {
    const frameless = page('visible');
    vi.advanceTimersByTime(34);
    expect(frameless.ran).not.toHaveBeenCalled();
    // At 35 ms, then at the task after.
    vi.advanceTimersByTime(2);
    expect(frameless.ran).toHaveBeenCalledTimes(1);
  });
});

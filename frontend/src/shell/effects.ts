import { options } from 'preact';

// preact/hooks runs a round of effects after the next frame, or after 35 ms without one. A window not
// shown yet draws no frames (the main window shows once its first list is drawn), so each round waited
// out the 35 ms: with nothing to paint, effects run at the next task. A shown window keeps preact's rule.
const FRAME_WAIT_MS = 35;

export function runEffectsWithoutFrames() {
  options.requestAnimationFrame = (callback) => {
    if (document.visibilityState === 'hidden') {
      setTimeout(callback);
      return;
    }
    const done = () => {
      clearTimeout(timeout);
      cancelAnimationFrame(frame);
      setTimeout(callback);
    };
    const timeout = setTimeout(done, FRAME_WAIT_MS);
    const frame = requestAnimationFrame(done);
  };
}

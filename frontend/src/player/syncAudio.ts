// Mode `tracks`: the picture and the sound arrive as two files, so a muted video element shows one and an
// audio element plays the other. The audio follows the video: it jumps on each seek, pauses while the
// picture cannot go on, and is nudged back into step by its rate, or moved when it is too far off.
import { useEffect } from 'preact/hooks';
import type { RefObject } from 'preact';
import type { PlayMode } from '../shell/contract.gen';

/** How often the sound is brought back into step, in milliseconds. */
export const SYNC_EVERY = 200;
/** Past this drift (seconds) the sound is moved to the picture's time. */
export const HARD_DRIFT = 0.3;
/** Within this drift (seconds) the sound plays at the picture's rate. */
export const SOFT_DRIFT = 0.04;
// HTMLMediaElement.HAVE_FUTURE_DATA: enough to play on.
const PLAYABLE = 3;

export interface SyncInput {
  videoTime: number;
  videoRate: number;
  videoPaused: boolean;
  videoSeeking: boolean;
  videoReady: number;
  audioTime: number;
}

export type SyncAction = { play: false } | { play: true; rate: number; moveTo: number | null };

/** What the audio element does at one tick of the loop. */
export function syncStep(s: SyncInput): SyncAction {
  if (s.videoPaused || s.videoSeeking || s.videoReady < PLAYABLE) return { play: false };
  const drift = s.audioTime - s.videoTime;
  if (Math.abs(drift) > HARD_DRIFT) return { play: true, rate: s.videoRate, moveTo: s.videoTime };
  let factor = 1;
  if (drift > SOFT_DRIFT) factor = 0.97;
  else if (drift < -SOFT_DRIFT) factor = 1.03;
  return { play: true, rate: s.videoRate * factor, moveTo: null };
}

/**
 * Whether the start position is applied when the source's metadata loads: not in mode `tracks` before the
 * download completed, where the sound file may not reach that far yet.
 */
export function appliesStart(mode: PlayMode | undefined, completed: boolean): boolean {
  return mode !== 'tracks' || completed;
}

function apply(action: SyncAction, a: HTMLAudioElement) {
  if (!action.play) {
    if (!a.paused) a.pause();
    return;
  }
  if (action.moveTo != null) a.currentTime = action.moveTo;
  if (a.playbackRate !== action.rate) a.playbackRate = action.rate;
  if (a.paused) void a.play().catch(() => undefined);
}

/** Keeps `audio` in step with `video` while `on`; `source` names the pair, so a new pair is followed anew. */
export function useSyncedAudio(
  video: RefObject<HTMLVideoElement>,
  audio: RefObject<HTMLAudioElement>,
  on: boolean,
  source: string | undefined,
) {
  useEffect(() => {
    const v = video.current;
    const a = audio.current;
    if (!on || !v || !a) return;
    const follow = () => {
      a.currentTime = v.currentTime;
    };
    const tick = () =>
      apply(
        syncStep({
          videoTime: v.currentTime,
          videoRate: v.playbackRate,
          videoPaused: v.paused,
          videoSeeking: v.seeking,
          videoReady: v.readyState,
          audioTime: a.currentTime,
        }),
        a,
      );
    v.addEventListener('seeking', follow);
    const timer = window.setInterval(tick, SYNC_EVERY);
    return () => {
      clearInterval(timer);
      v.removeEventListener('seeking', follow);
      a.pause();
    };
  }, [video, audio, on, source]);
}

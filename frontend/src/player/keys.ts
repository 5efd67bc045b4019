// The player window's keys, and full screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { type KeyAction, keyAction } from './rules';

export interface KeyHandlers {
  panelOpen: () => boolean;
  closePanel: () => void;
  close: () => void;
  togglePlay: () => void;
  jump: (by: number) => void;
  seekTo: (to: number) => void;
  volume: (by: number) => void;
  mute: () => void;
  fullscreen: () => void;
  subtitles: () => void;
  audio: () => void;
  speed: (up: boolean) => void;
  video: () => HTMLVideoElement | null;
}

function runKey(action: KeyAction, h: KeyHandlers) {
  const v = h.video();
  switch (action.kind) {
    case 'close':
      return h.close();
    case 'fraction':
      if (v) h.seekTo((action.tenths / 10) * v.duration);
      return;
    case 'toggle':
      return h.togglePlay();
    case 'jump':
      return h.jump(action.by);
    case 'home':
      return h.seekTo(0);
    case 'volume':
      return h.volume(action.by);
    case 'mute':
      return h.mute();
    case 'fullscreen':
      return h.fullscreen();
    case 'subtitles':
      return h.subtitles();
    case 'audio':
      return h.audio();
    case 'speed':
      return h.speed(action.up);
    case 'frame':
      if (v?.paused) h.seekTo(v.currentTime + action.by);
      return;
    case 'escape':
      if (h.panelOpen()) h.closePanel();
      else if (document.fullscreenElement) void document.exitFullscreen();
      else h.close();
  }
}

/** The window's keys; the panels keep their own, and a focused button keeps Space and Enter. */
export function usePlayerKeys(handlers: KeyHandlers) {
  const ref = useRef(handlers);
  ref.current = handlers;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const target = e.target as HTMLElement | null;
      if (target?.closest('.player-panel')) return;
      if ((e.key === ' ' || e.key === 'Enter') && target?.tagName === 'BUTTON') return;
      const action = keyAction(e);
      if (!action) return;
      e.preventDefault();
      runKey(action, ref.current);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

export function useFullscreen(): boolean {
  const [on, setOn] = useState(!!document.fullscreenElement);
  useEffect(() => {
    const changed = () => setOn(!!document.fullscreenElement);
    document.addEventListener('fullscreenchange', changed);
    return () => document.removeEventListener('fullscreenchange', changed);
  }, []);
  return on;
}

export const toggleFullscreen = () => {
  if (document.fullscreenElement) void document.exitFullscreen();
  else void document.documentElement.requestFullscreen().catch(() => undefined);
};

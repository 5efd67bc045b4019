// The player window's actions on its elements: the short notes, keeping the position to resume from, and
// what the buttons and keys do.
import { useCallback, useEffect } from 'preact/hooks';
import type { RefObject } from 'preact';
import { closeThisWindow } from '../components/window';
import { translate } from '../i18n/i18n';
import type { PlayInfo, PlayStatus } from '../shell/contract.gen';
import { patchUi, useEvent } from '../shell/page';
import { toggleFullscreen, usePlayerKeys } from './keys';
import { clampSeek, saveResume, stepSpeed, stepVolume } from './rules';
import type { PlayerAction, PlayerState } from './state';

type Set = (patch: Partial<PlayerState>) => void;

/** The resume notice goes after nine seconds; `flash` shows a note for a second. */
export function useNotes(set: Set, resumeNotice: number | null, timer: { current: number | undefined }) {
  useEffect(() => {
    if (resumeNotice == null) return;
    const t = window.setTimeout(() => set({ resumeNotice: null }), 9000);
    return () => clearTimeout(t);
  }, [resumeNotice]);

  return useCallback((text: string) => {
    set({ message: text });
    clearTimeout(timer.current);
    timer.current = window.setTimeout(() => set({ message: null }), 1100);
  }, []);
}

/** Where the file was left, kept while it plays, when it pauses or ends, and when the window goes. */
export function usePositionSaving(
  video: RefObject<HTMLVideoElement>,
  audio: RefObject<HTMLAudioElement>,
  info: PlayInfo | null,
  loaded: boolean,
  playing: boolean,
) {
  const savePosition = useCallback(() => {
    const v = video.current;
    if (!v || !info || !loaded) return;
    saveResume(localStorage, info.name, v.currentTime, v.duration);
  }, [info, loaded]);

  // The shell says so before it closes the window: what was watched is kept, and nothing plays on meanwhile.
  useEvent('jorv-player-closing', () => {
    savePosition();
    video.current?.pause();
    audio.current?.pause();
  });

  useEffect(() => {
    if (!playing) return;
    const t = window.setInterval(savePosition, 10000);
    return () => clearInterval(t);
  }, [playing, savePosition]);

  useEffect(() => {
    window.addEventListener('pagehide', savePosition);
    return () => window.removeEventListener('pagehide', savePosition);
  }, [savePosition]);

  return savePosition;
}

interface CommandsInput {
  video: RefObject<HTMLVideoElement>;
  /** The element whose volume and mute count: the sound's own in mode `tracks`. */
  sound: () => HTMLMediaElement | null;
  status: PlayStatus | null;
  pipeline: { seek: (to: number) => void };
  tracks: { toggleSubtitles: () => void; nextAudio: () => void };
  applySpeed: (speed: number) => void;
  panelOpen: boolean;
  dispatch: (action: PlayerAction) => void;
  set: Set;
  flash: (text: string) => void;
  savePosition: () => void;
}

/** What the controls and the window's keys do. */
export function usePlayerCommands(p: CommandsInput) {
  const { video, sound, status, pipeline, flash, savePosition, set } = p;
  const seekTo = useCallback(
    (target: number) => {
      const v = video.current;
      if (!v) return;
      const to = clampSeek(target, v.duration, status);
      v.currentTime = to;
      pipeline.seek(to);
    },
    [status, pipeline],
  );

  const jump = useCallback(
    (by: number) => {
      const v = video.current;
      if (!v) return;
      seekTo(v.currentTime + by);
      flash(by > 0 ? `+${by} s` : `\u2212${-by} s`);
    },
    [flash, seekTo],
  );

  const togglePlay = useCallback(() => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  }, []);

  const close = useCallback(() => {
    savePosition();
    void closeThisWindow();
  }, [savePosition]);

  const mute = useCallback(() => {
    const v = sound();
    if (!v) return;
    v.muted = !v.muted;
    set({ muted: v.muted });
    flash(v.muted ? translate('Mute') : translate('Unmute'));
  }, [flash, sound]);

  const setVolume = useCallback(
    (to: (now: number) => number) => {
      const v = sound();
      if (!v) return;
      v.volume = to(v.volume);
      patchUi({ playerVolume: v.volume });
      flash(translate('Volume {n}%', { n: String(Math.round(v.volume * 100)) }));
    },
    [flash, sound],
  );

  usePlayerKeys({
    panelOpen: () => p.panelOpen,
    closePanel: () => p.dispatch({ type: 'panel', panel: null }),
    close,
    togglePlay,
    jump,
    seekTo,
    volume: (by) => setVolume((now) => stepVolume(now, by)),
    mute,
    fullscreen: toggleFullscreen,
    subtitles: p.tracks.toggleSubtitles,
    audio: p.tracks.nextAudio,
    speed: (up) => {
      const v = video.current;
      if (!v) return;
      p.applySpeed(stepSpeed(v.playbackRate, up));
      flash(translate('Speed {n}×', { n: String(v.playbackRate) }));
    },
    video: () => video.current,
  });

  return { seekTo, jump, togglePlay, close, mute, setVolume };
}

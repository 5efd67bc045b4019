// What the player asks the engine: the description, the download's status, and the outside players.
import { useCallback, useEffect, useState } from 'preact/hooks';
import type { RefObject } from 'preact';
import { chooseFile, setWindowTitle } from '../components/window';
import { translate } from '../i18n/i18n';
import { invoke, platform } from '../shell/bridge';
import type { MediaPlayer, PlayInfo, PlayStatus } from '../shell/contract.gen';
import { callCommand } from '../shell/page';
import { readResume } from './rules';

/** The description: asked again while the engine prepares; the first playable one may bring a resume point. */
export function usePlayInfo(id: number, startAt: { current: number | null }, onResume: (at: number) => void) {
  const [info, setInfo] = useState<PlayInfo | null>(null);
  useEffect(() => {
    let stop = false;
    let timer = 0;
    const ask = async () => {
      let next = 400;
      try {
        const got = await invoke('play_info', { id });
        if (stop) return;
        setInfo(got);
        setWindowTitle(got.name);
        if (got.mode === 'unavailable') next = 1500;
        else if (got.mode !== 'preparing') {
          if (startAt.current == null) {
            const at = readResume(localStorage, got.name);
            startAt.current = at ?? 0;
            if (at) onResume(at);
          }
          return;
        }
      } catch {
        // asked again at the next tick
      }
      if (!stop) timer = window.setTimeout(() => void ask(), next);
    };
    void ask();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [id, startAt, onResume]);
  return info;
}

/** Every second while the controls show the status line, every five while they are hidden. */
export function usePlayStatus(id: number, every: number) {
  const [status, setStatus] = useState<PlayStatus | null>(null);
  useEffect(() => {
    let stop = false;
    const tick = async () => {
      if (document.visibilityState === 'visible') {
        try {
          const got = await invoke('play_status', { id });
          if (!stop) setStatus(got);
        } catch {
          // tried again at the next tick
        }
      }
    };
    void tick();
    const timer = window.setInterval(() => void tick(), every);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [id, every]);
  return status;
}

/** The options panel's state: speed, keep on top, and the outside players. */
export function useOptions(id: number, video: RefObject<HTMLVideoElement>) {
  const [speed, setSpeed] = useState(1);
  const [keepOnTop, setKeepOnTop] = useState(false);
  const [players, setPlayers] = useState<MediaPlayer[]>([]);
  useEffect(() => {
    invoke('media_players').then(setPlayers, () => undefined);
  }, []);
  const applySpeed = useCallback(
    (s: number) => {
      setSpeed(s);
      if (video.current) video.current.playbackRate = s;
    },
    [video],
  );
  const keepAbove = useCallback((on: boolean) => {
    setKeepOnTop(on);
    void platform('set_keep_above', { on }).catch(() => setKeepOnTop(!on));
  }, []);
  const openWith = useCallback(
    (appPath: string) => {
      video.current?.pause();
      void callCommand(invoke('play_with', { id, appPath }), translate('Could not play the file'));
    },
    [id, video],
  );
  const choosePlayer = useCallback(async () => {
    const path = await chooseFile({ title: translate('Choose a player…'), defaultPath: '/usr/bin' });
    if (path) openWith(path);
  }, [openWith]);
  return { speed, applySpeed, keepOnTop, keepAbove, players, openWith, choosePlayer };
}

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { closeThisWindow, setWindowTitle } from '../components/window';
import { formatSpeed } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import type { PlayInfo, PlayStatus } from '../shell/contract.gen';
import { clampSeek, formatTime, percentOf, readResume, saveResume, stepSpeed } from './rules';
import { usePipeline } from './usePipeline';
import './player.css';

type Card = 'unavailable' | 'failed' | null;

/** The download's share as a ring; the status text beside it says the figure. */
function ProgressMark({ percent, done }: { percent: number; done: boolean }) {
  const round = 2 * Math.PI * 6;
  return (
    <svg
      class={done ? 'player-mark done' : 'player-mark'}
      width="14"
      height="14"
      viewBox="0 0 14 14"
      aria-hidden="true"
    >
      <circle cx="7" cy="7" r="6" class="player-mark-track" />
      <circle
        cx="7"
        cy="7"
        r="6"
        class="player-mark-fill"
        stroke-dasharray={`${(percent / 100) * round} ${round}`}
        transform="rotate(-90 7 7)"
      />
    </svg>
  );
}

export default function PlayerWindow({ id }: { id: number }) {
  const [info, setInfo] = useState<PlayInfo | null>(null);
  const [status, setStatus] = useState<PlayStatus | null>(null);
  const [addressIndex, setAddressIndex] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [buffering, setBuffering] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [message, setMessage] = useState<string | null>(null);
  const [resumeNotice, setResumeNotice] = useState<number | null>(null);
  const video = useRef<HTMLVideoElement>(null);
  const startAt = useRef<number | null>(null);
  const messageTimer = useRef<number>();

  // The description: asked again while the engine prepares.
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
            if (at) setResumeNotice(at);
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
  }, [id]);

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
    const timer = window.setInterval(() => void tick(), 1000);
    return () => {
      stop = true;
      clearInterval(timer);
    };
  }, [id]);

  useEffect(() => {
    if (resumeNotice == null) return;
    const t = window.setTimeout(() => setResumeNotice(null), 9000);
    return () => clearTimeout(t);
  }, [resumeNotice]);

  const flash = useCallback((text: string) => {
    setMessage(text);
    clearTimeout(messageTimer.current);
    messageTimer.current = window.setTimeout(() => setMessage(null), 1100);
  }, []);

  const savePosition = useCallback(() => {
    const v = video.current;
    if (!v || !info || !loaded) return;
    saveResume(localStorage, info.name, v.currentTime, v.duration);
  }, [info, loaded]);

  useEffect(() => {
    if (!playing) return;
    const t = window.setInterval(savePosition, 10000);
    return () => clearInterval(t);
  }, [playing, savePosition]);

  useEffect(() => {
    window.addEventListener('pagehide', savePosition);
    return () => window.removeEventListener('pagehide', savePosition);
  }, [savePosition]);

  const playable = info && (info.mode === 'file' || info.mode === 'tracks' || info.mode === 'stream');
  const address = playable ? info.video[addressIndex] : undefined;
  const failedAll = !!playable && addressIndex >= info.video.length;
  const nextAddress = useCallback(() => setAddressIndex((i) => i + 1), []);
  const resumeAt = useCallback(() => startAt.current ?? 0, []);
  const pipeline = usePipeline({ id, info, address, failedAll, video, startAt: resumeAt, nextAddress, time });
  // In mode `file` the probe decides first whether the file's own address is tried at all.
  const waitsForProbe = info?.mode === 'file' && !pipeline.decided;
  const shown = waitsForProbe || (info?.mode === 'file' && pipeline.remuxWanted) ? undefined : address;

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

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const v = video.current;
      if (e.defaultPrevented || e.isComposing) return;
      const target = e.target as HTMLElement | null;
      if ((e.key === ' ' || e.key === 'Enter') && target?.tagName === 'BUTTON') return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'w') {
        e.preventDefault();
        return close();
      }
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      let handled = true;
      if (e.key === 'Escape') {
        if (document.fullscreenElement) void document.exitFullscreen();
        else close();
      } else if (e.key === ' ' || e.key === 'k') togglePlay();
      else if (e.key === 'ArrowLeft') jump(e.shiftKey ? -30 : -5);
      else if (e.key === 'ArrowRight') jump(e.shiftKey ? 30 : 5);
      else if (e.key === 'j') jump(-10);
      else if (e.key === 'l') jump(10);
      else if (e.key === 'Home') seekTo(0);
      else if (/^[0-9]$/.test(e.key) && v) seekTo((Number(e.key) / 10) * v.duration);
      else if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && v) {
        v.volume = Math.min(1, Math.max(0, Math.round((v.volume + (e.key === 'ArrowUp' ? 0.05 : -0.05)) * 100) / 100));
        flash(translate('Volume {n}%', { n: String(Math.round(v.volume * 100)) }));
      } else if (e.key === 'm' && v) {
        v.muted = !v.muted;
        flash(v.muted ? translate('Mute') : translate('Unmute'));
      } else if (e.key === 'f') {
        if (document.fullscreenElement) void document.exitFullscreen();
        else void document.documentElement.requestFullscreen().catch(() => undefined);
      } else if ((e.key === '[' || e.key === ']') && v) {
        v.playbackRate = stepSpeed(v.playbackRate, e.key === ']');
        flash(translate('Speed {n}×', { n: String(v.playbackRate) }));
      } else handled = false;
      if (handled) e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close, flash, jump, seekTo, togglePlay]);

  const stopped = status && (status.status === 'stopped' || status.status === 'failed');
  let card: Card = null;
  if (info?.mode === 'unavailable') card = 'unavailable';
  else if ((failedAll && info?.mode === 'stream') || pipeline.remuxFailed) card = 'failed';

  const onError = () => {
    if (pipeline.remuxing) pipeline.mediaError();
    else if (!loaded) setAddressIndex((i) => i + 1);
  };
  const onLoaded = () => {
    setLoaded(true);
    const v = video.current;
    if (!v) return;
    setDuration(v.duration);
    if (startAt.current) v.currentTime = startAt.current;
    void v.play().catch(() => undefined);
  };

  const percent = status ? percentOf(status.downloaded, status.size, status.status) : null;
  let statusText = '';
  if (status) {
    if (status.status === 'completed') statusText = translate('Download finished');
    else if (stopped) statusText = translate('Download stopped');
    else {
      statusText = translate('Downloading {percent}', { percent: percent == null ? '' : `${percent}%` }).trim();
      if (status.speed > 0) statusText += ` · ${formatSpeed(status.speed)}`;
    }
  }
  const preparing = !card && (!info || info.mode === 'preparing' || waitsForProbe);

  return (
    <div class="player-window">
      <div class="player-top" data-drag-region>
        <span class="player-title">{info?.name ?? ''}</span>
      </div>
      <div class="player-stage" onClick={togglePlay}>
        {(shown || pipeline.remuxing) && (
          <video
            ref={video}
            class={info?.audioOnly ? 'player-video hidden' : 'player-video'}
            src={info?.mode === 'stream' || pipeline.remuxing ? undefined : shown}
            key={pipeline.remuxing ? 'remux' : shown}
            onLoadedMetadata={onLoaded}
            onError={onError}
            onPlay={() => setPlaying(true)}
            onPause={() => {
              setPlaying(false);
              savePosition();
            }}
            onEnded={savePosition}
            onWaiting={() => setBuffering(true)}
            onPlaying={() => setBuffering(false)}
            onTimeUpdate={() => setTime(video.current?.currentTime ?? 0)}
            onDurationChange={() => setDuration(video.current?.duration ?? 0)}
          />
        )}
        {preparing && <div class="player-wait">{translate('Preparing…')}</div>}
        {!preparing && !card && buffering && !stopped && <div class="player-wait">{translate('Buffering…')}</div>}
        {card === 'unavailable' && (
          <div class="player-card">{translate('This video can be played when the download has finished.')}</div>
        )}
        {card === 'failed' && <div class="player-card">{translate("Jorv's player can't play this format.")}</div>}
        {!card && stopped && buffering && (
          <div class="player-card" onClick={(e) => e.stopPropagation()}>
            <div>{status?.error ?? translate('The download is stopped.')}</div>
            <button type="button" class="btn primary" onClick={() => void invoke('start_downloads', { ids: [id] })}>
              {translate('Resume')}
            </button>
          </div>
        )}
        {pipeline.cue && <div class="player-cue">{pipeline.cue}</div>}
        {message && <div class="player-message">{message}</div>}
        {resumeNotice != null && (
          <div class="player-resume" onClick={(e) => e.stopPropagation()}>
            {translate('Continuing from {time}', { time: formatTime(resumeNotice) })}
            <button
              type="button"
              class="btn"
              onClick={() => {
                seekTo(0);
                setResumeNotice(null);
              }}
            >
              {translate('Start over')}
            </button>
          </div>
        )}
      </div>
      <div class="player-controls">
        <button
          type="button"
          class="btn icon"
          title={playing ? translate('Pause (Space)') : translate('Play (Space)')}
          onClick={togglePlay}
        >
          <Icon name={playing ? 'pause' : 'play'} size={16} />
        </button>
        <span class="player-clock">{formatTime(time)}</span>
        <div
          class="player-rail"
          role="slider"
          aria-label={translate('Position')}
          aria-valuenow={Math.floor(time)}
          onClick={(e) => {
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            seekTo(((e.clientX - r.left) / r.width) * duration);
          }}
        >
          {(status?.ranges ?? []).map(([from, to]) => (
            <span class="player-range" style={{ left: `${from * 100}%`, width: `${(to - from) * 100}%` }} />
          ))}
          <span class="player-played" style={{ width: `${duration > 0 ? (time / duration) * 100 : 0}%` }} />
        </div>
        <span class="player-clock">{formatTime(duration)}</span>
      </div>
      <div class="player-status dim">
        <ProgressMark percent={percent ?? 0} done={status?.status === 'completed'} />
        {statusText}
      </div>
    </div>
  );
}

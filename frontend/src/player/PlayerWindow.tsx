import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { JSX, RefObject } from 'preact';
import { FileIcon, Icon } from '../components/icons';
import { chooseFile, closeThisWindow, setWindowTitle } from '../components/window';
import { WindowButtons } from '../components/windowButtons';
import { fileKind } from '../format/filekind';
import { formatSpeed } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke, platform } from '../shell/bridge';
import type { MediaPlayer, PlayInfo, PlayStatus, ProbeStream } from '../shell/contract.gen';
import { callCommand, patchUi, readUi, useEvent } from '../shell/page';
import { isMac } from '../shell/platform';
import { OptionsPanel, type SubtitleSize, TrackPanel } from './Panels';
import { wheelVolume } from './pointer';
import {
  type KeyAction,
  clampSeek,
  formatTime,
  keyAction,
  percentOf,
  readResume,
  saveResume,
  stepSpeed,
  stepVolume,
} from './rules';
import { SeekRail } from './SeekRail';
import { type SubtitlePreference, channelLayout, resolutionBadge, titleAndTag } from './tracks';
import { appliesStart, useSyncedAudio } from './syncAudio';
import { usePipeline } from './usePipeline';
import { useControlsVisibility, useFirstWindowSize, usePictureMouse, useWindowDrag } from './usePointer';
import { useTracks } from './useTracks';
import './player.css';

type Card = 'unavailable' | 'failed' | null;
type Panel = 'tracks' | 'more' | null;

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

/** The file's title and tag, and the badges: resolution, HDR and the audio's channels. */
function TopBar({ name, hdr, audio, size, handlers, onClose }: TopBarProps) {
  const { title, tag } = titleAndTag(name);
  const channels = channelLayout(audio?.channels ?? null, true);
  return (
    <div class="player-top" data-drag-region {...handlers}>
      <span class="player-title">{title}</span>
      {tag && <span class="player-tag">{tag}</span>}
      {size && <span class="player-badge">{resolutionBadge(size[0], size[1])}</span>}
      {hdr && <span class="player-badge bright">{hdr}</span>}
      {channels && <span class="player-badge">{channels}</span>}
      {!isMac() && <WindowButtons onClose={onClose} />}
    </div>
  );
}

interface TopBarProps {
  name: string;
  hdr: string | null;
  audio: ProbeStream | null;
  size: [number, number] | null;
  handlers: JSX.HTMLAttributes<HTMLDivElement>;
  onClose: () => void;
}

interface ControlsProps {
  playing: boolean;
  muted: boolean;
  fullscreen: boolean;
  time: number;
  duration: number;
  ranges: [number, number][];
  hasTracks: boolean;
  onToggle: () => void;
  onJump: (by: number) => void;
  onSeek: (to: number) => void;
  onRailDragging: (on: boolean) => void;
  onMute: () => void;
  onFullscreen: () => void;
  onPanel: (panel: Panel) => void;
}

function Controls(p: ControlsProps) {
  const button = (title: string, icon: string, onClick: () => void) => (
    <button
      type="button"
      class="btn icon"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      <Icon name={icon} size={16} />
    </button>
  );
  return (
    <div class="player-controls">
      {button(
        p.playing ? translate('Pause (Space)') : translate('Play (Space)'),
        p.playing ? 'pause' : 'play',
        p.onToggle,
      )}
      {button(translate('Back 10 seconds (J)'), 'back', () => p.onJump(-10))}
      {button(translate('Forward 10 seconds (L)'), 'forward', () => p.onJump(10))}
      <span class="player-clock">{formatTime(p.time)}</span>
      <SeekRail time={p.time} duration={p.duration} ranges={p.ranges} onSeek={p.onSeek} onDragging={p.onRailDragging} />
      <span class="player-clock">{formatTime(p.duration)}</span>
      {button(p.muted ? translate('Unmute (M)') : translate('Mute (M)'), p.muted ? 'muted' : 'speaker', p.onMute)}
      {p.hasTracks && button(translate('Audio & subtitles (C)'), 'captions', () => p.onPanel('tracks'))}
      {button(translate('Playback options'), 'gear', () => p.onPanel('more'))}
      {button(
        p.fullscreen ? translate('Exit full screen (F)') : translate('Full screen (F)'),
        p.fullscreen ? 'windowed' : 'fullscreen',
        p.onFullscreen,
      )}
    </div>
  );
}

interface KeyHandlers {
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
function usePlayerKeys(handlers: KeyHandlers) {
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

function useFullscreen(): boolean {
  const [on, setOn] = useState(!!document.fullscreenElement);
  useEffect(() => {
    const changed = () => setOn(!!document.fullscreenElement);
    document.addEventListener('fullscreenchange', changed);
    return () => document.removeEventListener('fullscreenchange', changed);
  }, []);
  return on;
}

const toggleFullscreen = () => {
  if (document.fullscreenElement) void document.exitFullscreen();
  else void document.documentElement.requestFullscreen().catch(() => undefined);
};

/** The description: asked again while the engine prepares; the first playable one may bring a resume point. */
function usePlayInfo(id: number, startAt: { current: number | null }, onResume: (at: number) => void) {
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
function usePlayStatus(id: number, every: number) {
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

function statusLine(status: PlayStatus | null, percent: number | null): string {
  if (!status) return '';
  if (status.status === 'completed') return translate('Download finished');
  if (status.status === 'stopped' || status.status === 'failed') return translate('Download stopped');
  let text = translate('Downloading {percent}', { percent: percent == null ? '' : `${percent}%` }).trim();
  if (status.speed > 0) text += ` · ${formatSpeed(status.speed)}`;
  return text;
}

/** The options panel's state: speed, keep on top, and the outside players. */
function useOptions(id: number, video: RefObject<HTMLVideoElement>) {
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

export default function PlayerWindow({ id }: { id: number }) {
  const [statusEvery, setStatusEvery] = useState(1000);
  const status = usePlayStatus(id, statusEvery);
  const [addressIndex, setAddressIndex] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [buffering, setBuffering] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [videoSize, setVideoSize] = useState<[number, number] | null>(null);
  const [muted, setMuted] = useState(false);
  const [panel, setPanel] = useState<Panel>(null);
  const [subtitleSize, setSubtitleSize] = useState<SubtitleSize>(() => readUi('playerSubtitleSize', 'm'));
  const [message, setMessage] = useState<string | null>(null);
  const [resumeNotice, setResumeNotice] = useState<number | null>(null);
  const [railDragged, setRailDragged] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const startAt = useRef<number | null>(null);
  const messageTimer = useRef<number>();
  const info = usePlayInfo(id, startAt, setResumeNotice);
  const fullscreen = useFullscreen();
  const options = useOptions(id, video);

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

  const playable = info && (info.mode === 'file' || info.mode === 'tracks' || info.mode === 'stream');
  const address = playable ? info.video[addressIndex] : undefined;
  const failedAll = !!playable && addressIndex >= info.video.length;
  const nextAddress = useCallback(() => setAddressIndex((i) => i + 1), []);
  const resumeAt = useCallback(() => startAt.current ?? 0, []);
  const pipeline = usePipeline({ id, info, address, failedAll, video, startAt: resumeAt, nextAddress, time });
  const tracks = useTracks(pipeline, flash);
  // In mode `file` the probe decides first whether the file's own address is tried at all.
  const waitsForProbe = info?.mode === 'file' && !pipeline.decided;
  const shown = waitsForProbe || (info?.mode === 'file' && pipeline.remuxWanted) ? undefined : address;
  // Mode `tracks`: the sound's own file on a second element; volume and mute act on it.
  const twoElements = info?.mode === 'tracks' && !!shown;
  useSyncedAudio(video, audio, twoElements, shown);
  const sound = useCallback(() => (twoElements ? audio.current : video.current), [twoElements]);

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
    setMuted(v.muted);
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
    panelOpen: () => panel != null,
    closePanel: () => setPanel(null),
    close,
    togglePlay,
    jump,
    seekTo,
    volume: (by) => setVolume((now) => stepVolume(now, by)),
    mute,
    fullscreen: toggleFullscreen,
    subtitles: tracks.toggleSubtitles,
    audio: tracks.nextAudio,
    speed: (up) => {
      const v = video.current;
      if (!v) return;
      options.applySpeed(stepSpeed(v.playbackRate, up));
      flash(translate('Speed {n}×', { n: String(v.playbackRate) }));
    },
    video: () => video.current,
  });

  const stopped = status && (status.status === 'stopped' || status.status === 'failed');
  let card: Card = null;
  if (info?.mode === 'unavailable') card = 'unavailable';
  else if ((failedAll && info?.mode !== 'file') || pipeline.remuxFailed) card = 'failed';

  // Nothing plays behind the failure card; the play button says so.
  useEffect(() => {
    if (card === 'failed') video.current?.pause();
  }, [card]);

  // Both elements of mode `tracks` may fail on one address: it counts once.
  const failedAt = addressIndex;
  const onError = () => {
    if (pipeline.remuxing) pipeline.mediaError();
    else if (!loaded) setAddressIndex((i) => (i === failedAt ? i + 1 : i));
  };
  const onLoaded = () => {
    setLoaded(true);
    const v = video.current;
    if (!v) return;
    setDuration(v.duration);
    const s = sound();
    if (s) s.volume = readUi('playerVolume', 1);
    v.playbackRate = options.speed;
    if (v.videoWidth > 0) setVideoSize([v.videoWidth, v.videoHeight]);
    if (startAt.current && appliesStart(info?.mode, status?.status === 'completed')) v.currentTime = startAt.current;
    void v.play().catch(() => undefined);
  };

  const percent = status ? percentOf(status.downloaded, status.size, status.status) : null;
  const preparing = !card && (!info || info.mode === 'preparing' || waitsForProbe);
  const probe = pipeline.probe;
  const cueLines = pipeline.cue?.split('\n') ?? [];
  const mouse = usePictureMouse({ togglePlay, toggleFullscreen, fullscreen });
  const topDrag = useWindowDrag(fullscreen);
  const controls = useControlsVisibility({
    running: playing,
    waiting: preparing || buffering || card != null || !!stopped,
    panelOpen: panel != null,
    railDragged,
  });
  useEffect(() => {
    setStatusEvery(controls.shown ? 1000 : 5000);
    // The Mac's own title-bar buttons come and go with the bars; elsewhere the top bar draws its own.
    if (isMac()) void invoke('player_window_buttons', { show: controls.shown }).catch(() => undefined);
  }, [controls.shown]);
  useFirstWindowSize(videoSize, fullscreen);

  return (
    <div
      class={controls.shown ? 'player-window' : 'player-window idle'}
      onWheel={(e) => {
        if (!(e.target as HTMLElement).closest('.player-panel')) setVolume((now) => wheelVolume(now, e.deltaY));
      }}
    >
      <TopBar
        name={info?.name ?? ''}
        hdr={probe?.video?.hdr ?? null}
        audio={tracks.audio}
        size={videoSize}
        handlers={{ ...topDrag.handlers, ...controls.over }}
        onClose={close}
      />
      <div class="player-stage" {...mouse}>
        {(shown || pipeline.remuxing) && (
          <video
            ref={video}
            muted={twoElements}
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
            onResize={() => {
              const v = video.current;
              if (v && v.videoWidth > 0) setVideoSize([v.videoWidth, v.videoHeight]);
            }}
          />
        )}
        {info?.audioOnly && (
          <div class="player-cover">
            <FileIcon kind={fileKind(info.name)} size={72} />
            <div class="player-cover-title">{titleAndTag(info.name).title}</div>
          </div>
        )}
        {twoElements && <audio ref={audio} src={info.audio[addressIndex]} key={shown} onError={onError} />}
        {preparing && <div class="player-wait">{translate('Preparing…')}</div>}
        {!preparing && !card && buffering && !stopped && <div class="player-wait">{translate('Buffering…')}</div>}
        {card === 'unavailable' && (
          <div class="player-card">{translate('This video can be played when the download has finished.')}</div>
        )}
        {card === 'failed' && (
          <div class="player-card" onClick={(e) => e.stopPropagation()}>
            <div>{translate("Jorv's player can't play this format.")}</div>
            <button type="button" class="btn" onClick={() => setPanel('more')}>
              {translate('Open in another player')}
            </button>
          </div>
        )}
        {!card && stopped && buffering && (
          <div class="player-card" onClick={(e) => e.stopPropagation()}>
            <div>{status?.error ?? translate('The download is stopped.')}</div>
            <button type="button" class="btn primary" onClick={() => void invoke('start_downloads', { ids: [id] })}>
              {translate('Resume')}
            </button>
          </div>
        )}
        {cueLines.length > 0 && (
          <div class={`player-cue size-${subtitleSize}`}>
            {cueLines.map((line) => (
              <div dir="auto">{line}</div>
            ))}
          </div>
        )}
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
      <div class="player-bottom" {...controls.over}>
        <Controls
          playing={playing}
          muted={muted}
          fullscreen={fullscreen}
          time={time}
          duration={duration}
          ranges={status?.ranges ?? []}
          hasTracks={info?.mode === 'file' && !!probe}
          onToggle={togglePlay}
          onJump={jump}
          onSeek={seekTo}
          onRailDragging={setRailDragged}
          onMute={mute}
          onFullscreen={toggleFullscreen}
          onPanel={(p) => setPanel((open) => (open === p ? null : p))}
        />
        <div class="player-status dim">
          <ProgressMark percent={percent ?? 0} done={status?.status === 'completed'} />
          {statusLine(status, percent)}
        </div>
      </div>
      {panel && (
        <div
          class="player-backdrop"
          onClick={(e) => {
            e.stopPropagation();
            setPanel(null);
          }}
        />
      )}
      {panel === 'tracks' && probe && (
        <TrackPanel
          audio={probe.audio}
          subtitles={probe.subtitles}
          audioIndex={tracks.audio?.index ?? null}
          subtitleIndex={pipeline.choice.subtitle}
          subtitleLanguage={readUi<SubtitlePreference | null>('playerSubtitle', null)?.language ?? null}
          size={subtitleSize}
          onAudio={tracks.pickAudio}
          onSubtitle={tracks.pickSubtitle}
          onSize={(s) => {
            setSubtitleSize(s);
            patchUi({ playerSubtitleSize: s });
          }}
          onClose={() => setPanel(null)}
        />
      )}
      {panel === 'more' && (
        <OptionsPanel
          speed={options.speed}
          keepOnTop={options.keepOnTop}
          players={options.players}
          canOpen={!preparing && card !== 'unavailable'}
          onSpeed={options.applySpeed}
          onKeepOnTop={options.keepAbove}
          onOpenWith={options.openWith}
          onChoosePlayer={() => void options.choosePlayer()}
          onClose={() => setPanel(null)}
        />
      )}
    </div>
  );
}

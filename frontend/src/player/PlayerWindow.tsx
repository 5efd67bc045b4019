import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { FileIcon } from '../components/icons';
import { fileKind } from '../format/filekind';
import { invoke } from '../shell/bridge';
import { patchUi, readUi } from '../shell/page';
import { isMac } from '../shell/platform';
import { BottomBar } from './Controls';
import { toggleFullscreen, useFullscreen } from './keys';
import { type Card, PlayerPanels, StageNotes } from './Overlays';
import { wheelVolume } from './pointer';
import { percentOf } from './rules';
import { initialPlayer, type PlayerState, playerReducer } from './state';
import { TopBar } from './TopBar';
import { titleAndTag } from './tracks';
import { appliesStart, useSyncedAudio } from './syncAudio';
import { useOptions, usePlayInfo, usePlayStatus } from './usePlayData';
import { useNotes, usePlayerCommands, usePositionSaving } from './usePlayerActions';
import { usePipeline } from './usePipeline';
import { useControlsVisibility, useFirstWindowSize, usePictureMouse, useWindowDrag } from './usePointer';
import { useTracks } from './useTracks';
import './player.css';

const newPlayer = () => initialPlayer(readUi('playerSubtitleSize', 'm'));

export default function PlayerWindow({ id }: { id: number }) {
  const [statusEvery, setStatusEvery] = useState(1000);
  const status = usePlayStatus(id, statusEvery);
  const [s, dispatch] = useReducer(playerReducer, undefined, newPlayer);
  const set = useCallback((patch: Partial<PlayerState>) => dispatch({ type: 'set', patch }), []);
  const video = useRef<HTMLVideoElement>(null);
  const audio = useRef<HTMLAudioElement>(null);
  const startAt = useRef<number | null>(null);
  const messageTimer = useRef<number>();
  const onResume = useCallback((at: number) => set({ resumeNotice: at }), [set]);
  const info = usePlayInfo(id, startAt, onResume);
  const fullscreen = useFullscreen();
  const options = useOptions(id, video);
  const { addressIndex, loaded, panel } = s;

  const flash = useNotes(set, s.resumeNotice, messageTimer);
  const savePosition = usePositionSaving(video, audio, info, loaded, s.playing);

  const playable = info && (info.mode === 'file' || info.mode === 'tracks' || info.mode === 'stream');
  const address = playable ? info.video[addressIndex] : undefined;
  const failedAll = !!playable && addressIndex >= info.video.length;
  const nextAddress = useCallback(() => dispatch({ type: 'nextAddress' }), []);
  const resumeAt = useCallback(() => startAt.current ?? 0, []);
  const pipeline = usePipeline({ id, info, address, failedAll, video, startAt: resumeAt, nextAddress, time: s.time });
  const tracks = useTracks(pipeline, flash);
  // In mode `file` the probe decides first whether the file's own address is tried at all.
  const waitsForProbe = info?.mode === 'file' && !pipeline.decided;
  const shown = waitsForProbe || (info?.mode === 'file' && pipeline.remuxWanted) ? undefined : address;
  // Mode `tracks`: the sound's own file on a second element; volume and mute act on it.
  const twoElements = info?.mode === 'tracks' && !!shown;
  useSyncedAudio(video, audio, twoElements, shown);
  const sound = useCallback(() => (twoElements ? audio.current : video.current), [twoElements]);

  const { seekTo, jump, togglePlay, close, mute, setVolume } = usePlayerCommands({
    video,
    sound,
    status,
    pipeline,
    tracks,
    applySpeed: options.applySpeed,
    panelOpen: panel != null,
    dispatch,
    set,
    flash,
    savePosition,
  });

  const stopped = !!status && (status.status === 'stopped' || status.status === 'failed');
  let card: Card = null;
  if (info?.mode === 'unavailable') card = 'unavailable';
  else if ((failedAll && info?.mode !== 'file') || pipeline.remuxFailed) card = 'failed';

  // Nothing plays behind the failure card, not even a play that comes after it; the play button says so.
  useEffect(() => {
    if (card === 'failed') video.current?.pause();
  }, [card]);

  // Both elements of mode `tracks` may fail on one address: it counts once.
  const failedAt = addressIndex;
  const onError = () => {
    if (pipeline.remuxing) pipeline.mediaError();
    else if (!loaded) dispatch({ type: 'addressFailed', index: failedAt });
  };
  const onLoaded = () => {
    set({ loaded: true });
    const v = video.current;
    if (!v) return;
    set({ duration: v.duration });
    const el = sound();
    if (el) el.volume = readUi('playerVolume', 1);
    v.playbackRate = options.speed;
    if (v.videoWidth > 0) set({ videoSize: [v.videoWidth, v.videoHeight] });
    if (startAt.current && appliesStart(info?.mode, status?.status === 'completed')) v.currentTime = startAt.current;
    void v.play().catch(() => undefined);
  };

  const percent = status ? percentOf(status.downloaded, status.size, status.status) : null;
  const preparing = !card && (!info || info.mode === 'preparing' || waitsForProbe);
  const probe = pipeline.probe;
  const mouse = usePictureMouse({ togglePlay, toggleFullscreen, fullscreen });
  const topDrag = useWindowDrag(fullscreen);
  const controls = useControlsVisibility({
    running: s.playing,
    waiting: preparing || s.buffering || card != null || stopped,
    panelOpen: panel != null,
    railDragged: s.railDragged,
  });
  useEffect(() => {
    setStatusEvery(controls.shown ? 1000 : 5000);
    // The Mac's own title-bar buttons come and go with the bars; elsewhere the top bar draws its own.
    if (isMac()) void invoke('player_window_buttons', { show: controls.shown }).catch(() => undefined);
  }, [controls.shown]);
  useFirstWindowSize(s.videoSize, fullscreen);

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
        size={s.videoSize}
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
            onPlay={() => (card === 'failed' ? video.current?.pause() : set({ playing: true }))}
            onPause={() => {
              set({ playing: false });
              savePosition();
            }}
            onEnded={savePosition}
            onWaiting={() => set({ buffering: true })}
            onPlaying={() => set({ buffering: false })}
            onTimeUpdate={() => set({ time: video.current?.currentTime ?? 0 })}
            onDurationChange={() => set({ duration: video.current?.duration ?? 0 })}
            onResize={() => {
              const v = video.current;
              if (v && v.videoWidth > 0) set({ videoSize: [v.videoWidth, v.videoHeight] });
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
        <StageNotes
          preparing={preparing}
          buffering={s.buffering}
          stopped={stopped}
          card={card}
          status={status}
          cueLines={pipeline.cue?.split('\n') ?? []}
          subtitleSize={s.subtitleSize}
          message={s.message}
          resumeNotice={s.resumeNotice}
          onOtherPlayer={() => dispatch({ type: 'panel', panel: 'more' })}
          onResumeDownload={() => void invoke('start_downloads', { ids: [id] })}
          onStartOver={() => {
            seekTo(0);
            set({ resumeNotice: null });
          }}
        />
      </div>
      <BottomBar
        handlers={controls.over}
        status={status}
        percent={percent}
        playing={s.playing}
        muted={s.muted}
        fullscreen={fullscreen}
        time={s.time}
        duration={s.duration}
        ranges={status?.ranges ?? []}
        hasTracks={info?.mode === 'file' && !!probe}
        onToggle={togglePlay}
        onJump={jump}
        onSeek={seekTo}
        onRailDragging={(on) => set({ railDragged: on })}
        onMute={mute}
        onFullscreen={toggleFullscreen}
        onPanel={(p) => dispatch({ type: 'togglePanel', panel: p })}
      />
      <PlayerPanels
        panel={panel}
        probe={probe}
        audioIndex={tracks.audio?.index ?? null}
        subtitleIndex={pipeline.choice.subtitle}
        tracks={tracks}
        subtitleSize={s.subtitleSize}
        onSubtitleSize={(size) => {
          set({ subtitleSize: size });
          patchUi({ playerSubtitleSize: size });
        }}
        options={options}
        canOpen={!preparing && card !== 'unavailable'}
        onClose={() => dispatch({ type: 'panel', panel: null })}
      />
    </div>
  );
}

import type { JSX } from 'preact';
import { Icon } from '../components/icons';
import { formatSpeed, percentText } from '../format/format';
import { translate } from '../i18n/i18n';
import type { PlayStatus } from '../shell/contract.gen';
import { formatTime } from './rules';
import { SeekRail } from './SeekRail';
import type { Panel } from './state';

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
  onPanel: (panel: Exclude<Panel, null>) => void;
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

function statusLine(status: PlayStatus | null, percent: number | null): string {
  if (!status) return '';
  if (status.status === 'completed') return translate('Download finished');
  if (status.status === 'stopped' || status.status === 'failed') return translate('Download stopped');
  let text = translate('Downloading {percent}', { percent: percent == null ? '' : percentText(percent, 0) }).trim();
  if (status.speed > 0) text += ` · ${formatSpeed(status.speed)}`;
  return text;
}

interface BottomBarProps extends ControlsProps {
  status: PlayStatus | null;
  percent: number | null;
  handlers: JSX.HTMLAttributes<HTMLDivElement>;
}

/** The controls, and under them the download's share and speed. */
export function BottomBar({ status, percent, handlers, ...controls }: BottomBarProps) {
  return (
    <div class="player-bottom" {...handlers}>
      <Controls {...controls} />
      <div class="player-status dim">
        <ProgressMark percent={percent ?? 0} done={status?.status === 'completed'} />
        {statusLine(status, percent)}
      </div>
    </div>
  );
}

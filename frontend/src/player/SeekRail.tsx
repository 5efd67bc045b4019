import { useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { railTime } from './pointer';
import { formatTime } from './rules';

interface SeekRailProps {
  time: number;
  duration: number;
  /** Downloaded parts as [from, to] fractions of the whole. */
  ranges: [number, number][];
  onSeek: (to: number) => void;
  onDragging: (on: boolean) => void;
}

const percent = (t: number, duration: number) => `${duration > 0 ? (t / duration) * 100 : 0}%`;

/** The position rail: the time under the pointer, the downloaded parts and the played part; a press follows the
 * pointer and seeks where it is let go. */
export function SeekRail({ time, duration, ranges, onSeek, onDragging }: SeekRailProps) {
  const [hover, setHover] = useState<number | null>(null);
  const [dragAt, setDragAt] = useState<number | null>(null);
  const at = (e: PointerEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return railTime(e.clientX, r.left, r.width, duration);
  };
  const release = (to: number | null) => {
    setDragAt(null);
    onDragging(false);
    if (to != null) onSeek(to);
  };
  return (
    <div
      class="player-rail"
      role="slider"
      aria-label={translate('Position')}
      aria-valuemin={0}
      aria-valuemax={Math.floor(duration) || 0}
      aria-valuenow={Math.floor(time)}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        setDragAt(at(e));
        onDragging(true);
      }}
      onPointerMove={(e) => {
        const t = at(e);
        setHover(t);
        if (dragAt != null) setDragAt(t);
      }}
      onPointerUp={(e) => {
        if (dragAt != null) release(at(e));
      }}
      onPointerCancel={() => {
        if (dragAt != null) release(null);
      }}
      onPointerLeave={() => setHover(null)}
    >
      {ranges.map(([from, to]) => (
        <span class="player-range" style={{ left: `${from * 100}%`, width: `${(to - from) * 100}%` }} />
      ))}
      <span class="player-played" style={{ width: percent(dragAt ?? time, duration) }} />
      {(dragAt ?? hover) != null && duration > 0 && (
        <span class="player-rail-time" style={{ left: percent(dragAt ?? hover ?? 0, duration) }}>
          {formatTime(dragAt ?? hover ?? 0)}
        </span>
      )}
    </div>
  );
}

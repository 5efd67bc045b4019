import { useLayoutEffect, useRef } from 'preact/hooks';
import { write, writeText } from './paint';

// The figure of a bar (its fill, value and label) is written into its elements rather than drawn as their
// children, so the main list can repaint a running row's bar at each tick without a redraw; a redraw
// writes it the same way and never finds the bar showing other figures than its own drawing knows.

/** Writes a bar's figure: what `ProgressBar` draws for the same value and label. */
export function paintProgressBar(bar: HTMLElement, value: number | null | undefined, label = '', slim = false) {
  const known = value != null && Number.isFinite(value);
  const v = known ? Math.max(0, Math.min(100, value as number)) : 0;
  const [fill, text] = bar.children as HTMLCollectionOf<HTMLElement>;
  const shift = known ? (slim ? `translateX(${v - 100}%)` : `scaleX(${v / 100})`) : '';
  write(fill, 'transform', shift, () => (fill.style.transform = shift));
  const now = known ? String(Math.round(v)) : '';
  write(bar, 'now', now, () => (known ? bar.setAttribute('aria-valuenow', now) : bar.removeAttribute('aria-valuenow')));
  if (text) {
    writeText(text, label);
    const split = `${100 - v}%`;
    write(text, 'split', split, () => (text.style.backgroundPositionX = split));
  }
}

export function ProgressBar(props: { value?: number | null; state?: string; label?: string; slim?: boolean }) {
  const { value, state = 'active', label, slim } = props;
  const known = value != null && Number.isFinite(value);
  // Only work under way slides: a bar of unknown size that failed or stopped stands still.
  const sliding = !known && state === 'active';
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => paintProgressBar(bar.current!, value, label, slim));
  return (
    <div
      ref={bar}
      class={`pbar ${state}${sliding ? ' indeterminate' : ''}${slim ? ' slim' : ''}`}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
    >
      <div class="pbar-fill" />
      {label && <span class="pbar-label pbar-label-over" />}
    </div>
  );
}

import type { SegmentInfo } from '../shell/types';

/** Where each byte range lies in the file, how much of it arrived, and which ones a connection works on. */
export function SegmentBar({ segments, size }: { segments: SegmentInfo[]; size: number | null }) {
  const total = size && size > 0 ? size : null;
  return (
    <div class="segmap" role="img" aria-hidden="true">
      {total &&
        segments.map((s) => {
          const end = s.end == null ? total - 1 : Math.min(s.end, total - 1);
          const left = (s.start / total) * 100;
          const width = ((end - s.start + 1) / total) * 100;
          const done = Math.min(100, (s.downloaded / Math.max(1, end - s.start + 1)) * 100);
          return (
            <div
              key={s.index}
              class={`segmap-seg${s.active ? ' active' : ''}`}
              style={{ left: `${left}%`, width: `${width}%` }}
            >
              <div class="segmap-done" style={{ width: `${done}%` }} />
              {s.active && done < 100 && <div class="segmap-head" style={{ left: `${done}%` }} />}
            </div>
          );
        })}
    </div>
  );
}

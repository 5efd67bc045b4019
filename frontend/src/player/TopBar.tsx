import type { JSX } from 'preact';
import { WindowButtons } from '../components/windowButtons';
import type { ProbeStream } from '../shell/contract.gen';
import { isMac } from '../shell/platform';
import { channelLayout, resolutionBadge, titleAndTag } from './tracks';

interface TopBarProps {
  name: string;
  hdr: string | null;
  audio: ProbeStream | null;
  size: [number, number] | null;
  handlers: JSX.HTMLAttributes<HTMLDivElement>;
  onClose: () => void;
}

/** The file's title and tag, and the badges: resolution, HDR and the audio's channels. */
export function TopBar({ name, hdr, audio, size, handlers, onClose }: TopBarProps) {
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

// What lies over the picture (waiting notes, the cards, the subtitle, the short messages) and the panels.
import { translate } from '../i18n/i18n';
import type { PlayProbe, PlayStatus } from '../shell/contract.gen';
import { readUi } from '../shell/page';
import { OptionsPanel, type SubtitleSize, TrackPanel, type TrackPanelProps } from './Panels';
import { formatTime } from './rules';
import type { Panel } from './state';
import type { useOptions } from './usePlayData';

type PlayerOptions = ReturnType<typeof useOptions>;

export type Card = 'unavailable' | 'failed' | null;

interface StageNotesProps {
  preparing: boolean;
  buffering: boolean;
  stopped: boolean;
  card: Card;
  status: PlayStatus | null;
  cueLines: string[];
  subtitleSize: SubtitleSize;
  message: string | null;
  resumeNotice: number | null;
  onOtherPlayer: () => void;
  onResumeDownload: () => void;
  onStartOver: () => void;
}

export function StageNotes(p: StageNotesProps) {
  return (
    <>
      {p.preparing && <div class="player-wait">{translate('Preparing…')}</div>}
      {!p.preparing && !p.card && p.buffering && !p.stopped && <div class="player-wait">{translate('Buffering…')}</div>}
      {p.card === 'unavailable' && (
        <div class="player-card">{translate('This video can be played when the download has finished.')}</div>
      )}
      {p.card === 'failed' && (
        <div class="player-card" onClick={(e) => e.stopPropagation()}>
          <div>{translate("Jorv's player can't play this format.")}</div>
          <button type="button" class="btn" onClick={p.onOtherPlayer}>
            {translate('Open in another player')}
          </button>
        </div>
      )}
      {!p.card && p.stopped && p.buffering && (
        <div class="player-card" onClick={(e) => e.stopPropagation()}>
          <div>{p.status?.error ?? translate('The download is stopped.')}</div>
          <button type="button" class="btn primary" onClick={p.onResumeDownload}>
            {translate('Resume')}
          </button>
        </div>
      )}
      {p.cueLines.length > 0 && (
        <div class={`player-cue size-${p.subtitleSize}`}>
          {p.cueLines.map((line) => (
            <div dir="auto">{line}</div>
          ))}
        </div>
      )}
      {p.message && <div class="player-message">{p.message}</div>}
      {p.resumeNotice != null && (
        <div class="player-resume" onClick={(e) => e.stopPropagation()}>
          {translate('Continuing from {time}', { time: formatTime(p.resumeNotice) })}
          <button type="button" class="btn" onClick={p.onStartOver}>
            {translate('Start over')}
          </button>
        </div>
      )}
    </>
  );
}

interface PlayerPanelsProps {
  panel: Panel;
  probe: PlayProbe | null;
  audioIndex: number | null;
  subtitleIndex: number | null;
  tracks: { pickAudio: TrackPanelProps['onAudio']; pickSubtitle: TrackPanelProps['onSubtitle'] };
  subtitleSize: SubtitleSize;
  onSubtitleSize: (size: SubtitleSize) => void;
  options: PlayerOptions;
  canOpen: boolean;
  onClose: () => void;
}

/** The open panel over a backdrop that closes it. */
export function PlayerPanels(p: PlayerPanelsProps) {
  const { panel, probe, options, onClose } = p;
  if (!panel) return null;
  return (
    <>
      <div
        class="player-backdrop"
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
      />
      {panel === 'tracks' && probe && (
        <TrackPanel
          audio={probe.audio}
          subtitles={probe.subtitles}
          audioIndex={p.audioIndex}
          subtitleIndex={p.subtitleIndex}
          subtitleLanguage={readUi('playerSubtitle', null)?.language ?? null}
          size={p.subtitleSize}
          onAudio={p.tracks.pickAudio}
          onSubtitle={p.tracks.pickSubtitle}
          onSize={p.onSubtitleSize}
          onClose={onClose}
        />
      )}
      {panel === 'more' && (
        <OptionsPanel
          speed={options.speed}
          keepOnTop={options.keepOnTop}
          players={options.players}
          canOpen={p.canOpen}
          onSpeed={options.applySpeed}
          onKeepOnTop={options.keepAbove}
          onOpenWith={options.openWith}
          onChoosePlayer={() => void options.choosePlayer()}
          onClose={onClose}
        />
      )}
    </>
  );
}

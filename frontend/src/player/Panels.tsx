// The player's two panels: audio and subtitle choice, and playback options.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { Icon } from '../components/icons';
import { currentLanguage, translate } from '../i18n/i18n';
import type { MediaPlayer, ProbeStream } from '../shell/contract.gen';
import { flagPicture } from './flags';
import { SPEEDS } from './rules';
import {
  type LabelledTrack,
  type TrackLabel,
  channelLayout,
  codecName,
  labelTrack,
  matchesSearch,
  normaliseLanguage,
  sortSubtitles,
} from './tracks';

export type SubtitleSize = 's' | 'm' | 'l';

export function Flag({ country }: { country: string | null }) {
  const picture = flagPicture(country);
  if (picture) return <img class="player-flag" src={picture} alt="" aria-hidden="true" />;
  return <Icon name="globe" size={14} class="player-flag globe" />;
}

/** The words of an audio row's second line: detail, codec and channels. */
export function audioDetail(t: ProbeStream, label: TrackLabel): string {
  const channels = channelLayout(t.channels);
  const named: Record<string, string> = { Mono: translate('Mono'), Stereo: translate('Stereo') };
  const shownChannels = named[channels] ?? channels;
  return [label.detail, codecName(t.codec), shownChannels].filter(Boolean).join(' · ');
}

function Chips({ label, track, withDefault }: { label: TrackLabel; track: ProbeStream; withDefault: boolean }) {
  const chips = [
    label.forced && translate('Forced'),
    label.sdh && translate('SDH'),
    label.commentary && translate('Commentary'),
    track.described && translate('Audio description'),
    withDefault && track.default && translate('Default'),
  ].filter((c): c is string => !!c);
  return (
    <>
      {chips.map((c) => (
        <span class="player-chip">{c}</span>
      ))}
    </>
  );
}

// Up and Down walk a column's rows; Left and Right go to the other column's chosen row.
function onPanelKey(e: KeyboardEvent, panel: HTMLElement | null, onClose: () => void) {
  if (e.key === 'Escape') {
    e.preventDefault();
    onClose();
    return;
  }
  const from = document.activeElement as HTMLElement | null;
  if (!panel || !['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'].includes(e.key)) return;
  const column = from?.closest<HTMLElement>('[data-column]');
  const columns = [...panel.querySelectorAll<HTMLElement>('[data-column]')];
  const rowsOf = (c: HTMLElement) => [...c.querySelectorAll<HTMLButtonElement>('button.player-row:not(:disabled)')];
  let to: HTMLElement | undefined;
  if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
    const rows = column ? rowsOf(column) : rowsOf(columns[0]);
    const at = rows.indexOf(from as HTMLButtonElement);
    to = rows[at < 0 ? 0 : Math.min(rows.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)))];
  } else {
    const at = column ? columns.indexOf(column) : -1;
    const next = columns[Math.min(columns.length - 1, Math.max(0, at + (e.key === 'ArrowRight' ? 1 : -1)))];
    if (next) to = next.querySelector<HTMLElement>('[aria-checked="true"]') ?? rowsOf(next)[0];
  }
  if (to) {
    e.preventDefault();
    to.focus();
  }
}

// An opened panel takes the keys: its chosen row, else its first, has the focus.
function useFirstFocus(panel: { current: HTMLElement | null }) {
  useEffect(() => {
    const p = panel.current;
    const row =
      p?.querySelector<HTMLElement>('[aria-checked="true"]:not(:disabled)') ??
      p?.querySelector<HTMLElement>('button:not(:disabled)');
    row?.focus();
  }, [panel]);
}

export interface TrackPanelProps {
  audio: ProbeStream[];
  subtitles: ProbeStream[];
  audioIndex: number | null;
  subtitleIndex: number | null;
  subtitleLanguage: string | null;
  size: SubtitleSize;
  onAudio: (t: ProbeStream) => void;
  onSubtitle: (t: ProbeStream | null) => void;
  onSize: (s: SubtitleSize) => void;
  onClose: () => void;
}

interface RowProps {
  item: LabelledTrack;
  position: number;
  chosen: boolean;
  onPick: () => void;
}

function SubtitleRow({ item, position, chosen, onPick }: RowProps) {
  const { track, label } = item;
  return (
    <button
      type="button"
      class="player-row"
      role="menuitemradio"
      aria-checked={chosen}
      disabled={!track.text}
      title={track.text ? undefined : translate("Pictures, can't be shown")}
      onClick={onPick}
    >
      <Flag country={label.flag} />
      <span class="player-row-text">
        <span>{label.name ?? translate('Track {n}', { n: position })}</span>
        <span class="dim">{track.text ? label.detail : translate("Pictures, can't be shown")}</span>
      </span>
      <Chips label={label} track={track} withDefault={false} />
    </button>
  );
}

function SubtitleColumn(props: TrackPanelProps & { audioLanguage: string | null }) {
  const [query, setQuery] = useState('');
  const ui = currentLanguage();
  const { sorted, first } = useMemo(
    () =>
      sortSubtitles(
        props.subtitles.map((track) => ({ track, label: labelTrack(track, ui) })),
        [props.subtitleLanguage, normaliseLanguage(ui), props.audioLanguage],
      ),
    [props.subtitles, props.subtitleLanguage, ui, props.audioLanguage],
  );
  const sizeNames = { s: translate('Small'), m: translate('Medium'), l: translate('Large') };
  const searching = props.subtitles.length > 7;
  const shown = searching ? sorted.filter((t) => matchesSearch(t, query)) : sorted;
  const rows: JSX.Element[] = [];
  shown.forEach((item) => {
    if (rows.length > 0 && !query && sorted.indexOf(item) === first && first > 0)
      rows.push(<div class="player-divider" role="separator" />);
    rows.push(
      <SubtitleRow
        item={item}
        position={props.subtitles.indexOf(item.track) + 1}
        chosen={props.subtitleIndex === item.track.index}
        onPick={() => props.onSubtitle(item.track)}
      />,
    );
  });
  return (
    <div class="player-column" data-column="subtitles">
      <h3>{translate('Subtitles')}</h3>
      {searching && (
        <input
          type="search"
          class="player-search"
          placeholder={translate('Search')}
          aria-label={translate('Search')}
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
        />
      )}
      <button
        type="button"
        class="player-row"
        role="menuitemradio"
        aria-checked={props.subtitleIndex == null}
        onClick={() => props.onSubtitle(null)}
      >
        {translate('Off')}
      </button>
      {rows}
      {searching && query && shown.length === 0 && <div class="dim player-none">{translate('No matches')}</div>}
      <h3>{translate('Text size')}</h3>
      <div class="player-sizes">
        {(['s', 'm', 'l'] as const).map((s) => (
          <button type="button" class="btn" aria-pressed={props.size === s} onClick={() => props.onSize(s)}>
            {sizeNames[s]}
          </button>
        ))}
      </div>
    </div>
  );
}

export function TrackPanel(props: TrackPanelProps) {
  const panel = useRef<HTMLDivElement>(null);
  useFirstFocus(panel);
  const ui = currentLanguage();
  const current = props.audio.find((t) => t.index === props.audioIndex) ?? null;
  return (
    <div
      class="player-panel tracks"
      ref={panel}
      role="dialog"
      aria-label={translate('Audio & subtitles')}
      onKeyDown={(e) => onPanelKey(e, panel.current, props.onClose)}
      onClick={(e) => e.stopPropagation()}
    >
      <div class="player-column" data-column="audio">
        <h3>{translate('Audio')}</h3>
        {props.audio.map((track, i) => {
          const label = labelTrack(track, ui);
          return (
            <button
              type="button"
              class="player-row"
              role="menuitemradio"
              aria-checked={track.index === props.audioIndex}
              onClick={() => props.onAudio(track)}
            >
              <Flag country={label.flag} />
              <span class="player-row-text">
                <span>{label.name ?? translate('Track {n}', { n: i + 1 })}</span>
                <span class="dim">{audioDetail(track, label)}</span>
              </span>
              <Chips label={label} track={track} withDefault={props.audio.length > 1} />
            </button>
          );
        })}
      </div>
      <SubtitleColumn {...props} audioLanguage={normaliseLanguage(current?.language)} />
    </div>
  );
}

export interface OptionsPanelProps {
  speed: number;
  keepOnTop: boolean;
  players: MediaPlayer[];
  canOpen: boolean;
  onSpeed: (s: number) => void;
  onKeepOnTop: (on: boolean) => void;
  onOpenWith: (path: string) => void;
  onChoosePlayer: () => void;
  onClose: () => void;
}

export function OptionsPanel(props: OptionsPanelProps) {
  const panel = useRef<HTMLDivElement>(null);
  useFirstFocus(panel);
  return (
    <div
      class="player-panel more"
      ref={panel}
      role="dialog"
      aria-label={translate('Playback options')}
      onKeyDown={(e) => onPanelKey(e, panel.current, props.onClose)}
      onClick={(e) => e.stopPropagation()}
    >
      <h3>{translate('Speed')}</h3>
      <div class="player-speeds">
        {SPEEDS.map((s) => (
          <button type="button" class="btn" aria-pressed={props.speed === s} onClick={() => props.onSpeed(s)}>
            {`${s}×`}
          </button>
        ))}
      </div>
      <label class="player-switch">
        <input
          type="checkbox"
          role="switch"
          checked={props.keepOnTop}
          onChange={(e) => props.onKeepOnTop((e.currentTarget as HTMLInputElement).checked)}
        />
        {translate('Keep on top')}
      </label>
      <h3>{translate('Open in…')}</h3>
      {props.players.map((p) => (
        <button type="button" class="player-row" disabled={!props.canOpen} onClick={() => props.onOpenWith(p.path)}>
          {p.name}
        </button>
      ))}
      <button type="button" class="player-row" disabled={!props.canOpen} onClick={props.onChoosePlayer}>
        {translate('Choose a player…')}
      </button>
    </div>
  );
}

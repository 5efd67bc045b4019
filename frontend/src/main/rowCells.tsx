import { memo } from 'preact/compat';
import { translate } from '../i18n/i18n';
import {
  formatDuration,
  formatPercent,
  formatShortDateTime,
  formatSize,
  formatSpeed,
  percentOf,
  statusText,
  builtinName,
} from '../format/format';
import { fileKind } from '../format/filekind';
import { Glyph, Icon, KIND_ICONS } from '../components/icons';
import { ProgressBar, Spinner } from '../components/controls';
import { paintProgressBar } from '../components/progressBar';
import { writeText } from '../components/paint';
import { failureText } from '../shell/failures';
import type { DownloadInfo, QueueView } from '../shell/types';
import { columnDef, queueColour, scheduledStart, type ColumnId } from './list';

// While the download waits to retry, its row says why and which attempt, from the start of the cell.
// A failure's text is often longer than its column: its tooltip has the whole of it.
function RetryWait({ d }: { d: DownloadInfo }) {
  return (
    <span class="cell-status" title={failureText(d) ?? undefined}>
      <Glyph name="warn" size={12} />
      <span class="cell-text">{failureText(d) ?? ''}</span>
    </span>
  );
}

// Whether the status cell shows a running download's bar: connecting or downloading, not waiting to retry.
const showsBar = (d: DownloadInfo) => !d.errorText && (d.status === 'downloading' || d.status === 'connecting');

// The bar of a download that is connecting or downloading, or null where its status cell shows something else.
function runningBar(d: DownloadInfo): { value: number; label: string } | null {
  if (!showsBar(d)) return null;
  const p = percentOf(d);
  if (d.status === 'downloading')
    return { value: p ?? 0, label: p == null ? formatSize(d.downloaded) : formatPercent(d) };
  const label = p == null ? translate('Connecting…') : translate('Connecting… {p}', { p: formatPercent(d) });
  return { value: p ?? 0, label };
}

// A stopped download of a queue that waits for its start time is started by it: it is queued, not stopped.
const waitsInQueue = (d: DownloadInfo, queues: readonly QueueView[]) =>
  d.status === 'stopped' && !!d.queueId && scheduledStart(queues.find((q) => q.id === d.queueId)) != null;

/** The status column's cell; exported for the tests that read what it says. */
export function StatusCell({ d, queues = [] }: { d: DownloadInfo; queues?: readonly QueueView[] }) {
  const p = percentOf(d);
  if (waitsInQueue(d, queues)) d = { ...d, status: 'queued' };
  // Only the engine's own wait has a key: a stream download's count of pieces is not one.
  if (d.errorText && (d.status === 'connecting' || d.status === 'downloading')) return <RetryWait d={d} />;
  const bar = runningBar(d);
  if (bar) return <ProgressBar value={bar.value} label={bar.label} />;
  switch (d.status) {
    case 'processing':
      return (
        <span class="cell-status">
          <Spinner size={12} />
          {statusText(d)}
        </span>
      );
    case 'stopped':
      return p != null ? (
        <ProgressBar value={p} state="paused" label={translate('Stopped {p}', { p: formatPercent(d) })} />
      ) : (
        <span class="cell-status">
          <Glyph name="pause" size={12} />
          {translate('Stopped')}
        </span>
      );
    case 'queued':
      return (
        <span class="cell-status">
          <Icon name="queue" size={14} />
          {translate('Queued')}
        </span>
      );
    case 'failed':
      return (
        <span class="cell-status err" title={failureText(d) ?? translate('Error')}>
          <Glyph name="warn" size={12} />
          {failureText(d) ?? translate('Error')}
        </span>
      );
    case 'completed':
      return (
        <span class="cell-status ok">
          <Glyph name="check" size={12} />
          {translate('Complete')}
        </span>
      );
    default:
      return <span>{String(d.status)}</span>;
  }
}

function cell(id: ColumnId, d: DownloadInfo, queues: readonly QueueView[]) {
  switch (id) {
    case 'name': {
      const k = KIND_ICONS[fileKind(d.fileName)];
      return (
        <>
          <Icon name={k.icon} tint={k.tint} size={16} />
          <span class="cell-text">{d.fileName}</span>
        </>
      );
    }
    case 'queue': {
      if (!d.queueId) return null;
      const q = queues.find((x) => x.id === d.queueId);
      return (
        <>
          <span class="queue-dot" style={{ background: queueColour(queues, d.queueId) }} />
          <span class="cell-text">{q ? builtinName(q.name) : d.queueId}</span>
        </>
      );
    }
    case 'size':
      return d.size != null
        ? formatSize(d.size)
        : d.status === 'downloading' || d.status === 'connecting' || d.status === 'processing'
          ? translate('Unknown')
          : '';
    case 'status':
      return <StatusCell d={d} queues={queues} />;
    case 'lastTry':
      return formatShortDateTime(d.lastTryAt);
    case 'description':
      return <span class="cell-text">{d.description}</span>;
    case 'saveTo':
      return <span class="cell-text">{d.savePath}</span>;
  }
}

// What each cell shows, by column; the status cell reads most of the record and draws again at each change.
const FIELDS: Partial<Record<ColumnId, readonly (keyof DownloadInfo)[]>> = {
  name: ['fileName'],
  queue: ['queueId'],
  size: ['size', 'status'],
  timeLeft: ['status', 'eta'],
  rate: ['status', 'speed'],
  lastTry: ['lastTryAt'],
  description: ['description'],
  saveTo: ['savePath'],
};

interface CellProps {
  col: ColumnId;
  width: number;
  d: DownloadInfo;
  queues: readonly QueueView[];
  /** The year of the drawing: a date of another year shows its year. */
  year: number;
}

function sameCell(a: CellProps, b: CellProps): boolean {
  if (a.col !== b.col || a.width !== b.width || a.queues !== b.queues || a.year !== b.year) return false;
  if (a.d === b.d) return true;
  const fields = FIELDS[a.col];
  return !!fields && fields.every((k) => Object.is(a.d[k], b.d[k]));
}

/** One cell of a row; a change of the record draws again only the cells that show what changed. */
export const Cell = memo(function Cell({ col, width, d, queues }: CellProps) {
  return (
    <div
      class={`dl-cell col-${col}${columnDef(col).right ? ' right' : ''}`}
      style={{ width: `${width}px` }}
      role="gridcell"
    >
      {TEXTS[col] ? null : cell(col, d, queues)}
    </div>
  );
}, sameCell);

// The texts that change at each tick of a running download are written into their cells, never drawn as
// children: a tick that changes only them and the bar repaints the row without a redraw (`paintTick`).
const TEXTS: Partial<Record<ColumnId, (d: DownloadInfo) => string>> = {
  timeLeft: (d) => (d.status === 'downloading' ? formatDuration(d.eta) : ''),
  rate: (d) => (d.status === 'downloading' ? formatSpeed(d.speed) : ''),
};

/** Writes a drawn row's texts; its drawing calls it after each redraw. */
export function paintTexts(row: HTMLElement, columns: readonly { id: ColumnId }[], d: DownloadInfo) {
  columns.forEach((c, i) => {
    const text = TEXTS[c.id];
    const el = row.children[i];
    if (text && el) writeText(el, text(d));
  });
}

/** The row's tooltip: why its download failed or waits. */
export function rowTitle(d: DownloadInfo): string | undefined {
  return d.error && (d.status === 'failed' || d.errorText) ? (failureText(d) ?? undefined) : undefined;
}

/** Whether all that differs for a row from `was` to `d` is its texts and its bar's figure: a running download's tick. */
export function isTick(columns: readonly { id: ColumnId }[], was: DownloadInfo, d: DownloadInfo): boolean {
  if (was.id !== d.id || rowTitle(was) !== rowTitle(d)) return false;
  for (const c of columns) {
    if (TEXTS[c.id]) continue;
    if (c.id === 'status') {
      if (!(showsBar(d) && was.status === d.status && showsBar(was))) return false;
      continue;
    }
    const fields = FIELDS[c.id];
    if (!fields || !fields.every((k) => Object.is(was[k], d[k]))) return false;
  }
  return true;
}

/**
 * Repaints a drawn row from `was` to `d` when all that differs for it is its texts and its bar's figure, as a
 * running download's tick does; false, having written nothing, when the row needs a redraw.
 */
export function paintTick(row: HTMLElement, columns: readonly { id: ColumnId }[], was: DownloadInfo, d: DownloadInfo) {
  if (row.children.length !== columns.length || !isTick(columns, was, d)) return false;
  const at = columns.findIndex((c) => c.id === 'status');
  const el = row.children[at]?.firstElementChild;
  if (at >= 0 && !(el instanceof HTMLElement)) return false;
  paintTexts(row, columns, d);
  const bar = at < 0 ? null : runningBar(d);
  if (bar) paintProgressBar(el as HTMLElement, bar.value, bar.label);
  return true;
}

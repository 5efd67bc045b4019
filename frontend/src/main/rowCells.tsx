import { memo } from 'preact/compat';
import { translate, translateText } from '../i18n/i18n';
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
import type { DownloadInfo, QueueView } from '../shell/types';
import { columnDef, queueColour, type ColumnId } from './list';

// While the download waits to retry, its row says why and which attempt, from the start of the cell.
function RetryWait({ d }: { d: DownloadInfo }) {
  return (
    <span class="cell-status">
      <Glyph name="warn" size={12} />
      <span class="cell-text">{translateText(d.errorText, d.error ?? '')}</span>
    </span>
  );
}

function StatusCell({ d }: { d: DownloadInfo }) {
  const p = percentOf(d);
  // Only the engine's own wait has a key: a stream download's count of pieces is not one.
  if (d.errorText && (d.status === 'connecting' || d.status === 'downloading')) return <RetryWait d={d} />;
  switch (d.status) {
    case 'downloading':
      return <ProgressBar value={p ?? 0} label={p == null ? formatSize(d.downloaded) : formatPercent(d)} />;
    case 'connecting':
      return (
        <ProgressBar
          value={p ?? 0}
          label={p == null ? translate('Connecting…') : translate('Connecting… {p}', { p: formatPercent(d) })}
        />
      );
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
        <span class="cell-status err">
          <Glyph name="warn" size={12} />
          {d.error ? translateText(d.errorText, d.error) : translate('Error')}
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
      return <StatusCell d={d} />;
    case 'timeLeft':
      return d.status === 'downloading' ? formatDuration(d.eta) : '';
    case 'rate':
      return d.status === 'downloading' ? formatSpeed(d.speed) : '';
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
      {cell(col, d, queues)}
    </div>
  );
}, sameCell);

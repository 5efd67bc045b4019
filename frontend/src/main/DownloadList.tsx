import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLanguage, translate, translateText } from '../i18n/i18n';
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
import { openPopupAt } from '../components/menu';
import { useVirtualRows } from '../components/virtualRows';
import { patchUi, useStore, windowStore } from '../shell/page';
import type { DownloadInfo, QueueView } from '../shell/types';
import * as A from './actions';
import {
  columnDef,
  clickSelect,
  keySelect,
  nextSort,
  queueColour,
  type Column,
  type ColumnId,
  type MoveKey,
  type Sort,
} from './list';
import { columnMenu, listMenu } from './menus';
import { openListMenuByKey, useListMenuKeys } from './menuKeys';
import { EmptyView } from './EmptyView';

export const ROW = 28;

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

interface RowProps {
  d: DownloadInfo;
  top: number;
  selected: boolean;
  columns: Column[];
  queues: readonly QueueView[];
  odd: boolean;
}

const Row = memo(function Row({ d, top, selected, columns, queues, odd }: RowProps) {
  return (
    <div
      class={`dl-row${selected ? ' selected' : ''}${odd ? ' odd' : ''}`}
      style={{ transform: `translateY(${top}px)` }}
      data-id={d.id}
      role="row"
      aria-selected={selected}
      title={d.error && (d.status === 'failed' || d.errorText) ? translateText(d.errorText, d.error) : undefined}
    >
      {columns.map((c) => (
        <div
          key={c.id}
          class={`dl-cell col-${c.id}${columnDef(c.id).right ? ' right' : ''}`}
          style={{ width: `${c.width}px` }}
          role="gridcell"
        >
          {cell(c.id, d, queues)}
        </div>
      ))}
    </div>
  );
});

export function DownloadList(props: {
  ids: number[];
  columns: Column[];
  sort: Sort;
  loaded: boolean;
  node: string;
  search: string;
}) {
  const { ids, columns, sort } = props;
  const downloads = useStoreDownloads();
  const selected = useSelected();
  const queues = useQueues();
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualRows(scroller, ids.length, { row: ROW, overscan: 12, header: ROW });
  // What each header needs to show its whole text in this language: a column at its default width grows to it.
  const [needs, setNeeds] = useState<HeaderNeeds>({});
  const shown = columns
    .filter((c) => c.visible)
    .map((c) => {
      const need = needs[c.id] ?? 0;
      return need > c.width && c.width === columnDef(c.id).width ? { ...c, width: need } : c;
    });
  const width = shown.reduce((n, c) => n + c.width, 0);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const idsRef = useRef(ids);
  idsRef.current = ids;

  useEffect(() => {
    A.selectAllRows.current = () => windowStore.getState().select([...idsRef.current], idsRef.current[0] ?? null);
    return () => {
      A.selectAllRows.current = null;
    };
  }, []);

  const rowAt = (e: MouseEvent): number | null => {
    const el = (e.target as HTMLElement).closest<HTMLElement>('.dl-row');
    return el ? Number(el.dataset.id) : null;
  };

  const onMouseDown = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest('.dl-header')) return;
    const id = rowAt(e);
    const s = windowStore.getState();
    if (id === null) {
      if (e.button === 0 || e.button === 2) s.select([], null);
      return;
    }
    if (e.button === 2) {
      if (!s.selected.includes(id)) s.select([id], id);
      return;
    }
    if (e.button !== 0) return;
    const next = clickSelect({ selected: s.selected, anchor: s.anchor }, id, idsRef.current, {
      shift: e.shiftKey,
      toggle: e.ctrlKey || e.metaKey,
    });
    s.select(next.selected, next.anchor);
  };

  const onContextMenu = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest('.dl-header')) return;
    // The desktop's own menu key arrives as a menu event at no pointer: placed as the keys place it.
    if (e.button !== 2 && e.clientX === 0 && e.clientY === 0) {
      e.preventDefault();
      return openListMenuByKey(scroller.current!, ROW);
    }
    openPopupAt(e, listMenu());
  };

  useListMenuKeys(scroller, ROW);

  const onKeyDown = (e: KeyboardEvent) => {
    const keys: string[] = ['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End'];
    if (!keys.includes(e.key) || e.altKey) return;
    e.preventDefault();
    const s = windowStore.getState();
    const rows = Math.floor((scroller.current!.clientHeight - ROW) / ROW);
    const r = keySelect({ selected: s.selected, anchor: s.anchor }, idsRef.current, e.key as MoveKey, rows, e.shiftKey);
    if (!r) return;
    s.select(r.selected, r.anchor);
    virtual.scrollToIndex(idsRef.current.indexOf(r.target), { align: 'auto' });
  };

  const items = virtual.getVirtualItems();
  const empty = props.loaded && ids.length === 0;
  return (
    <div
      class="dl-list"
      ref={scroller}
      tabIndex={0}
      role="grid"
      aria-label={translate('Downloads')}
      aria-rowcount={ids.length}
      onMouseDown={onMouseDown}
      onContextMenu={onContextMenu}
      onDblClick={(e) => {
        const id = rowAt(e);
        if (id !== null) A.activate(id);
      }}
      onKeyDown={onKeyDown}
    >
      <div class="dl-inner" style={{ height: `${virtual.getTotalSize()}px`, width: `${width}px` }}>
        <Header columns={columns} shown={shown} sort={sort} needs={needs} onMeasure={setNeeds} />
        {items.map((it) => {
          const id = ids[it.index];
          const d = downloads.get(id);
          if (!d) return null;
          return (
            <Row
              key={id}
              d={d}
              top={it.start}
              selected={selectedSet.has(id)}
              columns={shown}
              queues={queues}
              odd={it.index % 2 === 1}
            />
          );
        })}
      </div>
      {empty && <EmptyView node={props.node} search={props.search} />}
    </div>
  );
}

type HeaderNeeds = Partial<Record<ColumnId, number>>;
const SORT_ARROW = 12;

function Header(props: {
  columns: Column[];
  shown: Column[];
  sort: Sort;
  needs: HeaderNeeds;
  onMeasure: (needs: HeaderNeeds) => void;
}) {
  const { columns, shown, sort, needs } = props;
  const row = useRef<HTMLDivElement>(null);
  const ids = shown.map((c) => c.id).join();
  useLayoutEffect(() => {
    const measured: HeaderNeeds = {};
    for (const cell of row.current?.querySelectorAll<HTMLElement>('.dl-hcell') ?? []) {
      const text = cell.querySelector<HTMLElement>('.cell-text');
      if (!text) continue;
      const cs = getComputedStyle(cell);
      // Room for the sort arrow too, so sorting by a column does not cut its header.
      const need = Math.ceil(
        text.scrollWidth +
          parseFloat(cs.paddingLeft) +
          parseFloat(cs.paddingRight) +
          parseFloat(cs.columnGap || '0') +
          SORT_ARROW +
          1,
      );
      measured[cell.dataset.col as ColumnId] = need;
    }
    if (Object.entries(measured).some(([id, n]) => needs[id as ColumnId] !== n))
      props.onMeasure({ ...needs, ...measured });
  }, [ids, currentLanguage()]);
  const resize = (e: MouseEvent, id: ColumnId) => {
    e.preventDefault();
    e.stopPropagation();
    const start = e.clientX;
    const col = shown.find((c) => c.id === id)!;
    const min = columnDef(id).min;
    const move = (m: MouseEvent) => {
      const w = Math.max(min, Math.round(col.width + m.clientX - start));
      patchUi({ columns: columns.map((c) => (c.id === id ? { ...c, width: w } : c)) });
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };
  return (
    <div
      ref={row}
      class="dl-header"
      role="row"
      onContextMenu={(e) => {
        e.preventDefault();
        windowStore.getState().openPopup({ x: e.clientX, y: e.clientY, items: columnMenu(), tag: 'columns' });
      }}
    >
      {shown.map((c) => (
        <div
          key={c.id}
          data-col={c.id}
          class={`dl-hcell${columnDef(c.id).right ? ' right' : ''}${sort?.col === c.id ? ' sorted' : ''}`}
          style={{ width: `${c.width}px` }}
          title={(needs[c.id] ?? 0) > c.width ? translate(columnDef(c.id).title) : undefined}
          role="columnheader"
          aria-sort={sort?.col === c.id ? (sort.dir === 'asc' ? 'ascending' : 'descending') : undefined}
          onClick={() => patchUi({ sort: nextSort(sort, c.id) })}
        >
          <span class="cell-text">{translate(columnDef(c.id).title)}</span>
          {sort?.col === c.id && <Glyph name={sort.dir === 'asc' ? 'up' : 'down'} size={12} />}
          <span class="col-grip" onMouseDown={(e) => resize(e, c.id)} onClick={(e) => e.stopPropagation()} />
        </div>
      ))}
    </div>
  );
}

// Narrow subscriptions: a tick touches the records, not the selection.
const useStoreDownloads = () => useStore((s) => s.downloads);
const useSelected = () => useStore((s) => s.selected);
const useQueues = () => useStore((s) => s.queues);

import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLanguage, translate } from '../i18n/i18n';
import { Glyph } from '../components/icons';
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
  type Column,
  type ColumnId,
  type MoveKey,
  type Sort,
} from './list';
import { columnMenu, listMenu } from './menus';
import { openListMenuByKey, useListMenuKeys } from './menuKeys';
import { EmptyView } from './EmptyView';
import { Cell, isTick, paintTexts, paintTick, rowTitle } from './rowCells';

export const ROW = 28;

interface RowProps {
  id: number;
  top: number;
  selected: boolean;
  columns: Column[];
  queues: readonly QueueView[];
  odd: boolean;
  /** In the visible part of the list, not among the rows drawn ahead of a scroll. */
  onScreen: boolean;
}

/** How often a row drawn ahead of a scroll, out of sight, draws its record's changes. */
export const OFF_SCREEN_REDRAW_MS = 1000;

type Repaint = (was: DownloadInfo, d: DownloadInfo) => boolean;
interface Painter {
  /** Paints a tick into the drawn row; false when the change needs a redraw. */
  paint: Repaint;
  /** Whether the change is a tick, which a row out of sight leaves to the scroll that brings it in. */
  tick: Repaint;
}

// A row drawn ahead of a scroll follows its record a second behind at most, so the rows in sight do not
// pay for drawing the others at every change; the scroll that brings it in draws it with the latest.
// A change the drawn row can repaint by itself (a running download's tick) is painted without a redraw,
// and out of sight not at all: nobody sees it, and the page's style and layout would pay for it.
function useRowRecord(id: number, onScreen: boolean, repaint: { current: Painter }): DownloadInfo | undefined {
  const [, redraw] = useState(0);
  const seen = useRef(onScreen);
  seen.current = onScreen;
  const drawn = useRef<{ d?: DownloadInfo; at: number; timer?: number }>({ at: 0 });
  useEffect(() => {
    const row = drawn.current;
    // Out of sight, a change draws with the first change once its second is up, or alone a quarter second later.
    const changed = () => {
      const d = windowStore.getState().downloads.get(id);
      if (d === row.d) return;
      if (!seen.current && row.d && d && repaint.current.tick(row.d, d)) return clearTimeout(row.timer);
      const due = row.at + OFF_SCREEN_REDRAW_MS - performance.now();
      if (seen.current || due <= 0) {
        if (!row.d || !d || !repaint.current.paint(row.d, d)) return redraw((n) => n + 1);
        row.d = d;
        row.at = performance.now();
        return;
      }
      clearTimeout(row.timer);
      row.timer = window.setTimeout(changed, due + OFF_SCREEN_REDRAW_MS / 4);
    };
    const stop = windowStore.subscribe(changed);
    changed();
    return () => {
      stop();
      clearTimeout(row.timer);
    };
  }, [id]);
  const d = windowStore.getState().downloads.get(id);
  drawn.current.d = d;
  drawn.current.at = performance.now();
  return d;
}

// Each row takes its own record from the store, so a change event draws again only the rows it touched.
const Row = memo(function Row({ id, top, selected, columns, queues, odd, onScreen }: RowProps) {
  const el = useRef<HTMLDivElement>(null);
  const repaint = useRef<Painter>({ paint: () => false, tick: () => false });
  repaint.current = {
    paint: (was, d) => !!el.current && paintTick(el.current, columns, was, d),
    tick: (was, d) => isTick(columns, was, d),
  };
  const d = useRowRecord(id, onScreen, repaint);
  useLayoutEffect(() => {
    if (d && el.current) paintTexts(el.current, columns, d);
  });
  if (!d) return null;
  const year = new Date().getFullYear();
  return (
    <div
      ref={el}
      class={`dl-row${selected ? ' selected' : ''}${odd ? ' odd' : ''}`}
      style={{ transform: `translateY(${top}px)` }}
      data-id={d.id}
      role="row"
      aria-selected={selected}
      title={rowTitle(d)}
    >
      {columns.map((c) => (
        <Cell key={c.id} col={c.id} width={c.width} d={d} queues={queues} year={year} />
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
  const selected = useSelected();
  const queues = useQueues();
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualRows(scroller, ids.length, { row: ROW, overscan: 12, header: ROW });
  // What each header needs to show its whole text in this language: a column at its default width grows to it.
  const [needs, setNeeds] = useState<HeaderNeeds>({});
  // Kept while the columns stay, so the rows' own memo holds across a redraw of the list.
  const shown = useMemo(
    () =>
      columns
        .filter((c) => c.visible)
        .map((c) => {
          const need = needs[c.id] ?? 0;
          return need > c.width && c.width === columnDef(c.id).width ? { ...c, width: need } : c;
        }),
    [columns, needs],
  );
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
  const seen = virtual.range;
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
          return (
            <Row
              key={id}
              id={id}
              top={it.start}
              selected={selectedSet.has(id)}
              columns={shown}
              queues={queues}
              odd={it.index % 2 === 1}
              onScreen={!seen || (it.index >= seen.startIndex && it.index <= seen.endIndex)}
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
const useSelected = () => useStore((s) => s.selected);
const useQueues = () => useStore((s) => s.queues);

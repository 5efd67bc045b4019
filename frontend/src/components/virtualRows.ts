import { useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { elementScroll, observeElementOffset, observeElementRect, Virtualizer } from '@tanstack/virtual-core';

export interface RowLayout {
  /** Every row's height in pixels. */
  row: number;
  /** Rows drawn beyond each edge of the visible part. */
  overscan: number;
  /** A sticky header's height inside the scroller, kept clear when a row is scrolled into view. */
  header?: number;
}

/** Fixed-height rows of a scroller, only those near its visible part drawn. The layout is read once. */
export function useVirtualRows(scroller: { current: HTMLDivElement | null }, count: number, layout: RowLayout) {
  const [, redraw] = useState(0);
  const virtual = useMemo(
    () =>
      new Virtualizer<HTMLDivElement, HTMLDivElement>({
        count,
        getScrollElement: () => scroller.current,
        estimateSize: () => layout.row,
        overscan: layout.overscan,
        paddingStart: layout.header ?? 0,
        scrollPaddingStart: layout.header ?? 0,
        scrollToFn: elementScroll,
        observeElementRect,
        observeElementOffset,
        onChange: () => redraw((n) => n + 1),
      }),
    [],
  );
  virtual.setOptions({ ...virtual.options, count });
  useLayoutEffect(() => virtual._didMount(), []);
  useLayoutEffect(() => virtual._willUpdate());
  return virtual;
}

// How the toolbar's buttons fit its width, from each button's measured width in each way of drawing it.

/**
 * Full labels on one line; else labels of several words on two lines, as many of the first buttons as the
 * room allows (`labelled`) with the rest as icons; else icons alone; else the » popup after `count`.
 */
export type Fit = { mode: 'full' | 'wrapped' | 'compact'; count: number; labelled: number };

export interface Widths {
  full: number[];
  wrapped: number[];
  compact: number[];
}

const MORE_BUTTON = 26;

export function chooseFit({ full, wrapped, compact }: Widths, room: number, labels: boolean): Fit {
  const sum = (a: number[]) => a.reduce((n, w) => n + w, 0);
  const n = full.length;
  if (sum(full) <= room) return { mode: 'full', count: n, labelled: n };
  if (labels) {
    for (let k = n; k > 0; k--)
      if (sum(wrapped.slice(0, k)) + sum(compact.slice(k)) <= room) return { mode: 'wrapped', count: n, labelled: k };
  }
  if (sum(compact) <= room) return { mode: 'compact', count: compact.length, labelled: 0 };
  let used = MORE_BUTTON;
  let shown = 0;
  while (shown < compact.length && used + compact[shown] <= room) used += compact[shown++];
  return { mode: 'compact', count: shown, labelled: 0 };
}

// How the toolbar's buttons fit its width, from each button's measured width in each way of drawing it.

/** Full labels on one line; else labels of several words on two lines; else icons alone; else the » popup. */
export type Fit = { mode: 'full' | 'wrapped' | 'compact'; count: number };

export interface Widths {
  full: number[];
  wrapped: number[];
  compact: number[];
}

const MORE_BUTTON = 26;

export function chooseFit({ full, wrapped, compact }: Widths, room: number, labels: boolean): Fit {
  const sum = (a: number[]) => a.reduce((n, w) => n + w, 0);
  if (sum(full) <= room) return { mode: 'full', count: full.length };
  if (labels && sum(wrapped) <= room) return { mode: 'wrapped', count: wrapped.length };
  if (sum(compact) <= room) return { mode: 'compact', count: compact.length };
  let used = MORE_BUTTON;
  let n = 0;
  while (n < compact.length && used + compact[n] <= room) used += compact[n++];
  return { mode: 'compact', count: n };
}

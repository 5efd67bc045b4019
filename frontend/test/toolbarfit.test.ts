import { describe, expect, it } from 'vitest';
import { chooseFit } from '../src/main/toolbarFit';

// Five buttons: 100 px with a label on one line, 70 on two, 30 as an icon.
const widths = { full: [100, 100, 100, 100, 100], wrapped: [70, 70, 70, 70, 70], compact: [30, 30, 30, 30, 30] };

describe('the toolbar keeps the labels its width allows', () => {
  it.each([
    [500, true, { mode: 'full', count: 5, labelled: 5 }],
    [350, true, { mode: 'wrapped', count: 5, labelled: 5 }],
    // Not all on two lines: the first keep their labels, the last are icons.
    [349, true, { mode: 'wrapped', count: 5, labelled: 4 }],
    [230, true, { mode: 'wrapped', count: 5, labelled: 2 }],
    [190, true, { mode: 'wrapped', count: 5, labelled: 1 }],
    [150, true, { mode: 'compact', count: 5, labelled: 0 }],
    [100, true, { mode: 'compact', count: 2, labelled: 0 }],
    // Small icons have no labels to keep.
    [349, false, { mode: 'compact', count: 5, labelled: 0 }],
  ])('%i px, labels %s', (room, labels, fit) => expect(chooseFit(widths, room, labels)).toEqual(fit));
});

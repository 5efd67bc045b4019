import { describe, expect, it } from 'vitest';
import {
  type ControlsView,
  controlsShown,
  pastDragThreshold,
  pictureClicks,
  playerWindowSize,
  railTime,
  wheelVolume,
} from '../src/player/pointer';

/** A clock that runs only when told, with its timers. */
function manualClock() {
  let now = 0;
  let next = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  return {
    now: () => now,
    later: (fn: () => void, ms: number) => {
      timers.set(next, { at: now + ms, fn });
      return next++;
    },
    cancel: (h: number) => void timers.delete(h),
    advanceTo(t: number) {
      for (;;) {
        const due = [...timers.entries()].filter(([, v]) => v.at <= t).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = t;
    },
  };
}

type Step = ['click', number, number] | ['double', number];

describe('clicks on the picture', () => {
  it.each<[string, Step[], string[]]>([
    ['a click toggles play after 200 ms', [['click', 0, 1]], ['play@200']],
    [
      'two clicks a second apart toggle twice',
      [
        ['click', 0, 1],
        ['click', 1000, 1],
      ],
      ['play@200', 'play@1200'],
    ],
    [
      'a quick double click only toggles full screen',
      [
        ['click', 0, 1],
        ['click', 120, 2],
        ['double', 120],
      ],
      ['full@120'],
    ],
    [
      'a slow double click takes back the toggle its first click made',
      [
        ['click', 0, 1],
        ['click', 350, 2],
        ['double', 350],
      ],
      ['play@200', 'play@350', 'full@350'],
    ],
    [
      'a toggle older than 600 ms stays',
      [
        ['click', 0, 1],
        ['click', 700, 1],
        ['double', 850],
      ],
      ['play@200', 'full@850'],
    ],
    [
      'a double click begun off the picture does nothing',
      [
        ['click', 100, 2],
        ['double', 100],
      ],
      [],
    ],
    [
      'a triple click does not toggle play',
      [
        ['click', 0, 1],
        ['click', 100, 2],
        ['double', 100],
        ['click', 180, 3],
      ],
      ['full@100'],
    ],
    [
      'a toggle is taken back once, and a double click needs its own first click',
      [
        ['click', 0, 1],
        ['click', 300, 2],
        ['double', 300],
        ['click', 400, 2],
        ['double', 400],
      ],
      ['play@200', 'play@300', 'full@300'],
    ],
  ])('%s', (_, steps, want) => {
    const clock = manualClock();
    const done: string[] = [];
    const clicks = pictureClicks(clock, {
      togglePlay: () => done.push(`play@${clock.now()}`),
      toggleFullscreen: () => done.push(`full@${clock.now()}`),
    });
    for (const step of steps) {
      clock.advanceTo(step[1]);
      if (step[0] === 'click') clicks.click(step[2]);
      else clicks.doubleClick();
    }
    clock.advanceTo(5000);
    expect(done).toEqual(want);
  });

  it('a closed window leaves no toggle behind', () => {
    const clock = manualClock();
    const done: string[] = [];
    const clicks = pictureClicks(clock, { togglePlay: () => done.push('play'), toggleFullscreen: () => undefined });
    clicks.click(1);
    clicks.dispose();
    clock.advanceTo(1000);
    expect(done).toEqual([]);
  });
});

describe('moving the window', () => {
  it.each([
    [{ x: 5, y: 0 }, false],
    [{ x: 0, y: -5 }, false],
    [{ x: 3, y: 4 }, false],
    [{ x: 6, y: 0 }, true],
    [{ x: -4, y: 4 }, true],
  ])('a press moved by %o drags: %s', (to, drags) => expect(pastDragThreshold({ x: 0, y: 0 }, to)).toBe(drags));
});

describe('the wheel', () => {
  it.each([
    [0.5, -100, 0.65],
    [0.5, 100, 0.35],
    [0.5, 3, 0.4955],
    [0.95, -100, 1],
    [0.1, 200, 0],
  ])('volume %s turned by %s is %s', (volume, deltaY, want) =>
    expect(wheelVolume(volume, deltaY)).toBeCloseTo(want, 9),
  );
});

describe('when the controls show', () => {
  const quiet: ControlsView = {
    running: true,
    waiting: false,
    panelOpen: false,
    railDragged: false,
    pointerOver: false,
    sinceMove: 2800,
  };
  it.each<[string, Partial<ControlsView>, boolean]>([
    ['running undisturbed for 2,800 ms: hidden', {}, false],
    ['the mouse moved 2,799 ms ago', { sinceMove: 2799 }, true],
    ['paused', { running: false }, true],
    ['preparing, buffering or a card', { waiting: true }, true],
    ['a panel open', { panelOpen: true }, true],
    ['the rail dragged', { railDragged: true }, true],
    ['the pointer resting on them', { pointerOver: true, sinceMove: 60000 }, true],
  ])('%s', (_, change, shown) => expect(controlsShown({ ...quiet, ...change })).toBe(shown));
});

describe("the window's first size", () => {
  it.each<[string, [number, number], [number, number], [number, number]]>([
    ['a small picture is widened to 760', [640, 360], [1920, 1050], [760, 428]],
    ['a wide picture stops at 1,180', [1920, 1080], [1920, 1050], [1180, 664]],
    ['a narrow screen gives 80 % of its width', [1920, 1080], [1280, 1000], [1024, 576]],
    ['a low screen gives 85 % of its height and the width follows', [1920, 1080], [1920, 600], [907, 510]],
    ['a tall picture is held by the height', [1080, 1920], [1920, 1050], [502, 893]],
    ['a width between 760 and 1,180 is kept', [1000, 500], [1920, 1050], [1000, 500]],
  ])('%s', (_, video, screen, want) => expect(playerWindowSize(video, screen)).toEqual(want));
});

describe('the seek rail', () => {
  it.each([
    [150, 60, 'a quarter of the way'],
    [100, 0, 'at the left end'],
    [40, 0, 'left of the rail'],
    [400, 240, 'right of the rail'],
  ])('x %s is %s s (%s)', (x, want) => expect(railTime(x, 100, 200, 240)).toBeCloseTo(want, 9));
  it('an unknown length gives 0', () => expect(railTime(150, 100, 200, Number.NaN)).toBe(0));
});

import { describe, expect, it } from 'vitest';
import {
  clampSeek,
  formatTime,
  newWatchState,
  percentOf,
  readResume,
  recoverFrom,
  remuxByName,
  saveResume,
  stepSpeed,
  watchTick,
  type WatchView,
} from '../src/player/rules';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

describe('formatTime', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s s is %s', (s, text) => expect(formatTime(s)).toBe(text));
});

describe('clampSeek', () => {
  const partial = { status: 'downloading', ranges: [[0, 0.4]] as [number, number][], canSeekAhead: false };
  it.each([
    ['beyond the end', 500, 100, null, 99.8],
    ['before the start', -3, 100, null, 0],
    ['past what is downloaded, no reading ahead', 80, 100, partial, 39],
    ['inside what is downloaded', 20, 100, partial, 20],
    ['reading ahead allowed', 80, 100, { ...partial, canSeekAhead: true }, 80],
    ['completed', 80, 100, { ...partial, status: 'completed' }, 80],
    ['nothing from the start', 50, 100, { ...partial, ranges: [[0.5, 0.6]] as [number, number][] }, 0],
  ])('%s', (_name, target, duration, status, want) => expect(clampSeek(target, duration, status)).toBeCloseTo(want));
});

describe('resume positions', () => {
  it('keeps a position only away from both ends and drops an older one there', () => {
    const s = new MemoryStorage();
    saveResume(s, 'a.mp4', 30, 1000);
    expect(readResume(s, 'a.mp4')).toBeNull();
    saveResume(s, 'a.mp4', 300.7, 1000);
    expect(readResume(s, 'a.mp4')).toBe(300);
    saveResume(s, 'a.mp4', 951, 1000); // within the last 5 % (50 s)
    expect(readResume(s, 'a.mp4')).toBeNull();
    saveResume(s, 'b.mp4', 3000, 4000); // a minute is the most kept clear at the end
    expect(readResume(s, 'b.mp4')).toBe(3000);
    saveResume(s, 'b.mp4', 3941, 4000);
    expect(readResume(s, 'b.mp4')).toBeNull();
  });
  it('forgets the oldest names beyond 200 and survives a damaged store', () => {
    const s = new MemoryStorage();
    for (let i = 0; i < 205; i++) saveResume(s, `f${i}.mp4`, 100, 1000);
    expect(readResume(s, 'f0.mp4')).toBeNull();
    expect(readResume(s, 'f4.mp4')).toBeNull();
    expect(readResume(s, 'f5.mp4')).toBe(100);
    expect(readResume(s, 'f204.mp4')).toBe(100);
    s.setItem('jorv-player-positions', '{broken');
    expect(readResume(s, 'f5.mp4')).toBeNull();
    saveResume(s, 'x.mp4', 100, 1000);
    expect(readResume(s, 'x.mp4')).toBe(100);
  });
});

describe('choices', () => {
  it.each([
    ['film.mkv', 'remux'],
    ['clip.WEBM', 'direct'],
    ['song.opus', 'direct'],
    ['movie.mp4', 'probe'],
    ['tune.M4A', 'probe'],
    ['noext', 'remux'],
    ['old.avi', 'remux'],
  ])('%s: %s', (name, want) => expect(remuxByName(name)).toBe(want));
  it('steps the speed without wrapping', () => {
    expect(stepSpeed(1, true)).toBe(1.25);
    expect(stepSpeed(2, true)).toBe(2);
    expect(stepSpeed(0.5, false)).toBe(0.5);
    expect(stepSpeed(0.75, false)).toBe(0.5);
  });
  it('gives the status mark its share', () => {
    expect(percentOf(50, 200, 'downloading')).toBe(25);
    expect(percentOf(50, null, 'downloading')).toBeNull();
    expect(percentOf(0, null, 'completed')).toBe(100);
  });
});

describe('the remux watchdog', () => {
  const view = (over: Partial<WatchView>): WatchView => ({
    time: 10,
    duration: 100,
    paused: false,
    seeking: false,
    ranges: [[0, 10.2]],
    now: 0,
    fetching: true,
    ...over,
  });

  it.each<[string, Partial<WatchView>]>([
    ['paused', { paused: true }],
    ['with data ahead', { ranges: [[0, 12]] }],
    ['near the end', { time: 99.7, ranges: [[0, 99.8]] }],
    ['seeking with nothing ahead', { seeking: true }],
  ])('sees no stall while %s', (_, over) => {
    const s = newWatchState();
    for (let now = 0; now <= 20000; now += 500) expect(watchTick(s, view({ ...over, now }))).toEqual({ kind: 'none' });
  });

  it('nudges a stuck seek on every second tick', () => {
    const s = newWatchState();
    const kinds = [0, 500, 1000, 1500].map((now) => watchTick(s, view({ seeking: true, ranges: [[9, 14]], now })).kind);
    expect(kinds).toEqual(['none', 'nudge', 'none', 'nudge']);
  });

  it('jumps a gap of less than a second, not a wider one', () => {
    expect(
      watchTick(
        newWatchState(),
        view({
          ranges: [
            [0, 10.1],
            [10.8, 20],
          ],
        }),
      ),
    ).toEqual({ kind: 'jump', to: 10.81 });
    expect(
      watchTick(
        newWatchState(),
        view({
          ranges: [
            [0, 10.1],
            [11.2, 20],
          ],
        }),
      ).kind,
    ).toBe('none');
  });

  it('starts again where it stands after two seconds of stall, at most once in fifteen', () => {
    const s = newWatchState();
    const stalled = (now: number) =>
      watchTick(
        s,
        view({
          ranges: [
            [0, 10.1],
            [13, 20],
          ],
          now,
        }),
      );
    expect(stalled(0).kind).toBe('none');
    expect(stalled(1500).kind).toBe('none');
    expect(stalled(2000)).toEqual({ kind: 'restart', at: 10 });
    for (let now = 2500; now < 17000; now += 500) expect(stalled(now).kind).toBe('none');
    expect(stalled(17000)).toEqual({ kind: 'restart', at: 10 });
  });

  it('leaves a stall to a fetch loop that runs with nothing past it, and acts once it has stopped', () => {
    const s = newWatchState();
    for (let now = 0; now <= 5000; now += 500) expect(watchTick(s, view({ now })).kind).toBe('none');
    expect(watchTick(s, view({ now: 5500, fetching: false }))).toEqual({ kind: 'restart', at: 10 });
  });

  it('forgets a stall once playback moves on', () => {
    const s = newWatchState();
    watchTick(s, view({ now: 0, fetching: false }));
    watchTick(s, view({ now: 1500, ranges: [[0, 15]] }));
    expect(watchTick(s, view({ now: 2000, fetching: false })).kind).toBe('none');
  });
});

describe('recovery from a media error while remuxing', () => {
  it('skips 1, 2, 4, 8 and 16 s in proven output, then encodes more, then gives up', () => {
    let state = { proven: true, restarts: 0, encodeLevel: 0, canEncodeVideo: true, time: 100 };
    const seen: string[] = [];
    for (;;) {
      const r = recoverFrom(state);
      if (r.kind === 'restart') {
        seen.push(`+${r.at - 100}`);
        state = { ...state, restarts: r.restarts };
      } else if (r.kind === 'raise') {
        seen.push(`level ${r.encodeLevel}`);
        state = { ...state, encodeLevel: r.encodeLevel, proven: false };
      } else break;
    }
    expect(seen).toEqual(['+1', '+2', '+4', '+8', '+16', 'level 1', 'level 2']);
  });

  it.each([
    [
      { proven: false, restarts: 0, encodeLevel: 0, canEncodeVideo: false },
      { kind: 'raise', encodeLevel: 1 },
    ],
    [{ proven: false, restarts: 0, encodeLevel: 1, canEncodeVideo: false }, { kind: 'fail' }],
    [
      { proven: true, restarts: 5, encodeLevel: 1, canEncodeVideo: true },
      { kind: 'raise', encodeLevel: 2 },
    ],
    [{ proven: false, restarts: 0, encodeLevel: 2, canEncodeVideo: true }, { kind: 'fail' }],
  ])('%o leads to %o', (state, expected) => {
    expect(recoverFrom({ ...state, time: 5 })).toEqual(expected);
  });
});

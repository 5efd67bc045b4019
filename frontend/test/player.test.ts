import { describe, expect, it } from 'vitest';
import { clampSeek, formatTime, percentOf, readResume, remuxByName, saveResume, stepSpeed } from '../src/player/rules';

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

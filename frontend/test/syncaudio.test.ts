import { describe, expect, it } from 'vitest';
import { type SyncAction, type SyncInput, appliesStart, syncStep } from '../src/player/syncAudio';

const playing: SyncInput = {
  videoTime: 10,
  videoRate: 1,
  videoPaused: false,
  videoSeeking: false,
  videoReady: 4,
  audioTime: 10,
};

describe('syncStep', () => {
  it.each<[string, Partial<SyncInput>, SyncAction]>([
    ['in step', {}, { play: true, rate: 1, moveTo: null }],
    ['ahead within the soft band', { audioTime: 10.03 }, { play: true, rate: 1, moveTo: null }],
    ['behind within the soft band', { audioTime: 9.97 }, { play: true, rate: 1, moveTo: null }],
    ['ahead: slowed', { audioTime: 10.1 }, { play: true, rate: 0.97, moveTo: null }],
    ['behind: hurried', { audioTime: 9.9 }, { play: true, rate: 1.03, moveTo: null }],
    [
      'ahead at double speed: slowed from the video rate',
      { audioTime: 10.2, videoRate: 2 },
      { play: true, rate: 1.94, moveTo: null },
    ],
    ['behind at half speed', { audioTime: 9.8, videoRate: 0.5 }, { play: true, rate: 0.515, moveTo: null }],
    ['just within the hard limit', { audioTime: 10.29 }, { play: true, rate: 0.97, moveTo: null }],
    ['too far ahead: moved, video rate', { audioTime: 10.31, videoRate: 1.5 }, { play: true, rate: 1.5, moveTo: 10 }],
    ['too far behind: moved', { audioTime: 2 }, { play: true, rate: 1, moveTo: 10 }],
    ['video paused', { videoPaused: true, audioTime: 3 }, { play: false }],
    ['video seeking', { videoSeeking: true }, { play: false }],
    ['video short of data', { videoReady: 2 }, { play: false }],
    ['video with just enough data', { videoReady: 3 }, { play: true, rate: 1, moveTo: null }],
  ])('%s', (_what, change, want) => {
    const got = syncStep({ ...playing, ...change });
    if (got.play && want.play) {
      expect(got.moveTo).toBe(want.moveTo);
      expect(got.rate).toBeCloseTo(want.rate, 9);
    } else {
      expect(got).toEqual(want);
    }
  });
});

describe('appliesStart', () => {
  it.each([
    ['tracks', false, false],
    ['tracks', true, true],
    ['file', false, true],
    ['stream', false, true],
  ] as const)('mode %s, completed %s: %s', (mode, completed, applies) =>
    expect(appliesStart(mode, completed)).toBe(applies),
  );
});

import { describe, expect, it } from 'vitest';
import { countdownText, extensionTargets, feedbackRule, osName, snoozed, WEEK_MS } from '../src/main/prompts';

const NOW = 1_800_000_000_000;

describe('feedback prompt rule', () => {
  it.each([
    ['never', { show: false }],
    [undefined, { show: true }],
    ['soon', { show: true }],
    [Number.NaN, { show: true }],
    [NOW + 60_000, { show: false, store: NOW }],
    [NOW - 8 * 86_400_000, { show: true }],
    [NOW - WEEK_MS, { show: true }],
    [NOW - WEEK_MS + 1, { show: false }],
  ])('%o', (value, want) => {
    expect(feedbackRule(value, NOW)).toEqual(want);
  });
});

describe('extension prompt', () => {
  const b = (id: string, detected = true) => ({ id, detected });
  it.each([
    ['found already', { extensionFound: true, browsers: [b('chrome')] }, null],
    ['no browser detected', { extensionFound: false, browsers: [b('chrome', false), b('firefox', false)] }, null],
    ['only Firefox', { extensionFound: false, browsers: [b('firefox')] }, { chrome: false, firefox: true }],
    [
      'a Chromium browser and Firefox',
      { extensionFound: false, browsers: [b('brave'), b('firefox')] },
      { chrome: true, firefox: true },
    ],
    ['no report', null, null],
  ])('%s', (_, report, want) => {
    expect(extensionTargets(report)).toEqual(want);
  });
  it('snoozes only for a time ahead', () => {
    expect([snoozed(NOW + 1, NOW), snoozed(NOW, NOW), snoozed('x', NOW), snoozed(null, NOW)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });
});

describe('countdown text', () => {
  it.each([
    ['exit', 1, 'linux', 'Jorv will quit in \0 second.'],
    ['shutdown', 30, 'linux', 'The computer will shut down in \0 seconds.'],
    ['hibernate', 5, 'linux', 'The computer will hibernate in \0 seconds.'],
    ['hibernate', 5, 'macos', 'The computer will go to sleep in \0 seconds.'],
    ['sleep', 1, 'linux', 'The computer will go to sleep in \0 second.'],
  ])('%s %d on %s', (action, n, platform, want) => {
    expect(countdownText(action, n, platform)).toBe(want);
  });
  it('names the system in the prompts', () => {
    expect([osName('linux'), osName('macos'), osName('')]).toEqual(['Linux', 'macOS', 'Linux']);
  });
});

import { describe, expect, it } from 'vitest';
import { readParams } from '../src/selftest/run';

describe('readParams', () => {
  it.each([
    ['#/selftest?', { base: 'http://127.0.0.1:8765', dir: '/tmp/jorv-selftest', only: null, js: [] }],
    [
      '#/selftest?base=http://127.0.0.1:9/&dir=/tmp/a%20b&dir=/tmp/second',
      { base: 'http://127.0.0.1:9', dir: '/tmp/a b', only: null, js: [] },
    ],
    ['#/selftest?only=play-later&url=x', { only: 'play-later', url: 'x' }],
    ['#/selftest?x=1&only=whendone', { only: 'whendone' }],
    // Seen anywhere in the hash, as the variants are named.
    ['#/selftest?url=http://h/a?only=play', { only: 'play' }],
    ['#/selftest?only=play&js=500|one()&js=900|two()', { only: 'play', js: ['500|one()', '900|two()'] }],
    ['#/selftest?only=other', { only: null }],
  ])('%s', (hash, want) => {
    expect(readParams(hash)).toMatchObject(want);
  });
});

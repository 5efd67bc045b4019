import { describe, expect, it, vi } from 'vitest';

const answers = vi.hoisted(() => new Map<string, () => Promise<unknown>>());
const calls = vi.hoisted(() => [] as [string, unknown][]);
vi.mock('../src/shell/bridge', () => ({
  invoke: (name: string, args: unknown) => {
    calls.push([name, args]);
    return (answers.get(name) ?? (() => Promise.resolve(null)))();
  },
}));

import { Files, readParams, takeFolder } from '../src/selftest/run';

describe('readParams', () => {
  it.each([
    ['#/selftest?', { base: 'http://127.0.0.1:8765', only: null, js: [] }],
    [
      '#/selftest?base=http://127.0.0.1:9/&dir=/tmp/a%20b&dir=/tmp/second',
      { base: 'http://127.0.0.1:9', only: null, js: [] },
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

const read = readParams('#/selftest?base=http://127.0.0.1:9&dir=/tmp/a+b%20c');

// The program reads `dir` and checks the folder; the page takes its answer, so "+" or "%20" in the value can
// not make the page write elsewhere than the program looked.
describe('the self-test folder', () => {
  it('is not read from the hash', () => {
    expect(read).not.toHaveProperty('dir');
  });

  it.each([
    ['taken from the program', () => Promise.resolve('/tmp/a+b%20c'), { params: { ...read, dir: '/tmp/a+b%20c' } }],
    [
      "refused with the program's text",
      () => Promise.reject('refused self-test folder /tmp/shared'),
      { refused: { name: 'self-test folder', ok: false, detail: 'refused self-test folder /tmp/shared' } },
    ],
  ])('%s', async (_, answer, want) => {
    answers.set('selftest_folder', answer);
    expect(await takeFolder(read)).toMatchObject(want);
  });
});

describe('the clean-up', () => {
  it("closes the windows the program may have opened for the run's downloads, lists and offers", async () => {
    calls.length = 0;
    answers.set('close_window', () => Promise.reject('no such window'));
    const files = new Files({ ...read, dir: '/tmp/st' });
    files.added.push(4);
    files.lists.push(2);
    files.offers.push(9);
    await files.closeWindows();
    expect(calls.map(([, args]) => (args as { label: string }).label).sort()).toEqual(
      ['complete-4', 'fileinfo-9', 'links-2', 'playready-4', 'progress-4'].sort(),
    );
  });
});

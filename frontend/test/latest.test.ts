import { describe, expect, it } from 'vitest';
import { latestAnswer, oneAtATime, type Settled } from '../src/components/latest';

/** A call whose answer the test gives when it likes. */
function pending<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Step = ['start', string] | ['answer', string] | ['fail', string] | ['abort'];

describe('latestAnswer', () => {
  // Each case: calls started, answered or failed, and aborted in an order; what each call's run settled with.
  it.each<[string, Step[], Record<string, Settled<string> | null>]>([
    [
      'one call answers',
      [
        ['start', 'a'],
        ['answer', 'a'],
      ],
      { a: { value: 'a' } },
    ],
    [
      'one call fails',
      [
        ['start', 'a'],
        ['fail', 'a'],
      ],
      { a: { error: 'a failed' } },
    ],
    [
      'the newer answers first: the older is dropped',
      [
        ['start', 'a'],
        ['start', 'b'],
        ['answer', 'b'],
        ['answer', 'a'],
      ],
      { a: null, b: { value: 'b' } },
    ],
    [
      'the older answers first: still dropped',
      [
        ['start', 'a'],
        ['start', 'b'],
        ['answer', 'a'],
        ['answer', 'b'],
      ],
      { a: null, b: { value: 'b' } },
    ],
    [
      'an older failure is dropped too',
      [
        ['start', 'a'],
        ['start', 'b'],
        ['fail', 'a'],
        ['answer', 'b'],
      ],
      { a: null, b: { value: 'b' } },
    ],
    ['an answer after abort is dropped', [['start', 'a'], ['abort'], ['answer', 'a']], { a: null }],
    ['an error after abort is dropped', [['start', 'a'], ['abort'], ['fail', 'a']], { a: null }],
    [
      'a call after abort counts',
      [['start', 'a'], ['abort'], ['start', 'b'], ['answer', 'a'], ['answer', 'b']],
      { a: null, b: { value: 'b' } },
    ],
    [
      'a call after an answered one counts',
      [
        ['start', 'a'],
        ['answer', 'a'],
        ['start', 'b'],
        ['answer', 'b'],
      ],
      { a: { value: 'a' }, b: { value: 'b' } },
    ],
    ['abort after the answer changes nothing', [['start', 'a'], ['answer', 'a'], ['abort']], { a: { value: 'a' } }],
  ])('%s', async (_, steps, want) => {
    const latest = latestAnswer();
    const calls = new Map<string, ReturnType<typeof pending<string>>>();
    const results = new Map<string, Promise<Settled<string> | null>>();
    for (const step of steps) {
      if (step[0] === 'start') {
        const call = pending<string>();
        calls.set(step[1], call);
        results.set(
          step[1],
          latest.run(() => call.promise),
        );
      } else if (step[0] === 'answer') {
        calls.get(step[1])!.resolve(step[1]);
      } else if (step[0] === 'fail') {
        calls.get(step[1])!.reject(`${step[1]} failed`);
      } else {
        latest.abort();
      }
      // Lets the settled call finish before the next step, as a real answer would.
      await new Promise((r) => setTimeout(r, 0));
    }
    const got: Record<string, Settled<string> | null> = {};
    for (const [name, result] of results) got[name] = await result;
    expect(got).toEqual(want);
  });

  it('aborts the signal of a superseded call, and only that one', async () => {
    const latest = latestAnswer();
    const signals: AbortSignal[] = [];
    const first = latest.run((signal) => (signals.push(signal), new Promise<number>(() => {})));
    const second = latest.run(async (signal) => (signals.push(signal), 2));
    expect(signals.map((s) => s.aborted)).toEqual([true, false]);
    expect(await second).toEqual({ value: 2 });
    latest.abort();
    expect(signals[1].aborted).toBe(false);
    void first;
  });
});

describe('oneAtATime', () => {
  it('runs one call at a time, once more after it when asked meanwhile, and never drops a call on its way', async () => {
    const calls: ReturnType<typeof pending<void>>[] = [];
    const run = oneAtATime(() => {
      const p = pending<void>();
      calls.push(p);
      return p.promise;
    });
    const first = run();
    void run();
    void run();
    expect(calls.length).toBe(1);
    calls[0].resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls.length).toBe(2); // the two asks meanwhile make one more run
    calls[1].resolve();
    await first;
    expect(calls.length).toBe(2);
    // A failed run frees the way for the next ask.
    const failing = oneAtATime(() => Promise.reject(new Error('no')));
    await expect(failing()).rejects.toThrow('no');
    await expect(failing()).rejects.toThrow('no');
  });
});

import { useRef } from 'preact/hooks';

/** How a call ended, when it still counts. */
export type Settled<T> = { value: T } | { error: unknown };

/**
 * Calls of which only the newest one's answer counts: starting a call, or `abort()`, supersedes the call in
 * flight, whose answer or failure is then dropped (`run` resolves with null) and whose signal is aborted.
 */
export interface Latest {
  run<T>(call: (signal: AbortSignal) => Promise<T>): Promise<Settled<T> | null>;
  abort(): void;
}

export function latestAnswer(): Latest {
  let current: AbortController | null = null;
  return {
    async run<T>(call: (signal: AbortSignal) => Promise<T>): Promise<Settled<T> | null> {
      current?.abort();
      const mine = new AbortController();
      current = mine;
      let settled: Settled<T>;
      try {
        settled = { value: await call(mine.signal) };
      } catch (error) {
        settled = { error };
      }
      if (mine.signal.aborted) return null;
      current = null;
      return settled;
    },
    abort() {
      current?.abort();
      current = null;
    },
  };
}

/** One `Latest` for the life of the view. */
export function useLatest(): Latest {
  const ref = useRef<Latest | null>(null);
  return (ref.current ??= latestAnswer());
}

/**
 * `run` one call at a time: asked while a call is on its way, it runs once more after it, however often it was
 * asked. Unlike `Latest`, nothing is dropped, so answers slower than the asks still arrive.
 */
export function oneAtATime(run: () => Promise<void>): () => Promise<void> {
  let running = false;
  let again = false;
  return async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await run();
      } while (again);
    } finally {
      running = false;
    }
  };
}

/** One `oneAtATime` for the life of the view; each run calls the newest `run` given. */
export function useOneAtATime(run: () => Promise<void>): () => Promise<void> {
  const newest = useRef(run);
  newest.current = run;
  const ref = useRef<(() => Promise<void>) | null>(null);
  return (ref.current ??= oneAtATime(() => newest.current()));
}

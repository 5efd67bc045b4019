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

export type IdKind = 'fileinfo' | 'links' | 'progress' | 'complete' | 'player' | 'playready';
export type Route =
  { kind: 'main' } | { kind: IdKind; id: number } | { kind: 'selftest' } | { kind: 'unknown'; hash: string };

const ID_KINDS: ReadonlySet<string> = new Set(['fileinfo', 'links', 'progress', 'complete', 'player', 'playready']);

export function parseRoute(hash: string): Route {
  let rest = hash.startsWith('#') ? hash.slice(1) : hash;
  if (rest.startsWith('/')) rest = rest.slice(1);
  const pieces = rest.split(/[/?]/).filter((p) => p !== '');
  if (pieces.length === 0) return { kind: 'main' };
  const [kind, second] = pieces;
  if (ID_KINDS.has(kind)) {
    const id = second === undefined ? NaN : Number(second);
    return Number.isFinite(id) ? { kind: kind as IdKind, id } : { kind: 'unknown', hash };
  }
  if (kind === 'selftest') return { kind: 'selftest' };
  return { kind: 'unknown', hash };
}

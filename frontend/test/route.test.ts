import { describe, expect, it } from 'vitest';
import { parseRoute } from '../src/shell/route';

describe('parseRoute', () => {
  it.each([
    ['', { kind: 'main' }],
    ['#', { kind: 'main' }],
    ['#/', { kind: 'main' }],
    ['#//', { kind: 'main' }],
    ['#/fileinfo/7', { kind: 'fileinfo', id: 7 }],
    ['#fileinfo/7?x=1', { kind: 'fileinfo', id: 7 }],
    ['#/progress/12', { kind: 'progress', id: 12 }],
    ['#/complete/3/extra', { kind: 'complete', id: 3 }],
    ['#/links/1', { kind: 'links', id: 1 }],
    ['#/player/9', { kind: 'player', id: 9 }],
    ['#/playready/4', { kind: 'playready', id: 4 }],
    ['#/selftest?dir=/tmp/x', { kind: 'selftest' }],
    ['#selftest/anything', { kind: 'selftest' }],
    ['#fileinfo', { kind: 'unknown', hash: '#fileinfo' }],
    ['#fileinfo/abc', { kind: 'unknown', hash: '#fileinfo/abc' }],
    ['#/progress/Infinity', { kind: 'unknown', hash: '#/progress/Infinity' }],
    ['#/settings/1', { kind: 'unknown', hash: '#/settings/1' }],
    ['#/main', { kind: 'unknown', hash: '#/main' }],
  ])('%s', (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });
});

import { describe, expect, it } from 'vitest';
import { initialPlayer, playerReducer, type PlayerAction, type PlayerState } from '../src/player/state';

const run = (actions: PlayerAction[], from: PlayerState = initialPlayer('m')) => actions.reduce(playerReducer, from);

describe('the player window state', () => {
  it('counts the two elements of one address failing as one failure', () => {
    const s = run([
      { type: 'addressFailed', index: 0 },
      { type: 'addressFailed', index: 0 },
    ]);
    expect(s.addressIndex).toBe(1);
    expect(run([{ type: 'addressFailed', index: 1 }], s).addressIndex).toBe(2);
    expect(run([{ type: 'nextAddress' }, { type: 'nextAddress' }]).addressIndex).toBe(2);
  });

  it.each([
    ['opens a closed panel', null, 'tracks', 'tracks'],
    ['closes the panel whose button is pressed again', 'tracks', 'tracks', null],
    ['switches to the other panel', 'tracks', 'more', 'more'],
  ] as const)('%s', (_, open, pressed, after) => {
    const s = run([{ type: 'panel', panel: open }]);
    expect(run([{ type: 'togglePanel', panel: pressed }], s).panel).toBe(after);
  });

  it('keeps the same state when a patch changes nothing, so the window is not drawn again', () => {
    const s = run([{ type: 'set', patch: { buffering: true, time: 3 } }]);
    expect(s.buffering).toBe(true);
    expect(playerReducer(s, { type: 'set', patch: { buffering: true, time: 3 } })).toBe(s);
    expect(playerReducer(s, { type: 'panel', panel: null })).toBe(s);
    expect(playerReducer(s, { type: 'set', patch: { time: 4 } })).not.toBe(s);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCallCommand, errorText } from '../src/shell/commands';
import { createSettingsOps, type Invoke, type SettingsOps } from '../src/shell/settings';
import { createWindowStore } from '../src/shell/store';

const visible = { hidden: () => false, watchShown: () => () => {} };

// The ops without the bag's key types: these cases use keys of their own.
type LooseOps = Omit<SettingsOps, 'patchUi' | 'readUi'> & {
  patchUi(patch: Record<string, unknown>): void;
  readUi<T>(key: string, fallback: T): T;
};

function setup(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const store = createWindowStore(visible);
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) return null;
    return answer(args);
  }) as unknown as Invoke;
  const call = createCallCommand(store);
  return { store, calls, ops: createSettingsOps(store, call, invoke) as LooseOps };
}

describe('patchUi', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one patch_settings 400 ms after the last of several calls, holding all of them', async () => {
    const { store, calls, ops } = setup({ get_settings: () => ({ theme: 'dark', ui: { keep: 1, a: 0 } }) });
    await ops.loadSettings();
    ops.patchUi({ a: 1 });
    vi.advanceTimersByTime(300);
    ops.patchUi({ b: 2 });
    vi.advanceTimersByTime(300);
    ops.patchUi({ c: 3 });
    expect(store.getState().settings!.ui).toEqual({ keep: 1, a: 1, b: 2, c: 3 });
    vi.advanceTimersByTime(399);
    expect(calls.filter(([c]) => c === 'patch_settings')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    const sent = calls.filter(([c]) => c === 'patch_settings');
    expect(sent).toEqual([['patch_settings', { patch: { ui: { keep: 1, a: 1, b: 2, c: 3 } } }]]);
    expect(store.pendingUi).toEqual({});
  });

  it('a settings-changed arriving before the timer fires keeps the pending changes', async () => {
    const { store, calls, ops } = setup({ get_settings: () => ({ ui: { a: 0 } }) });
    await ops.loadSettings();
    ops.patchUi({ a: 1 });
    ops.settingsChanged({ theme: 'nord', ui: { a: 0, other: 'x' } });
    expect(store.getState().settings).toEqual({ theme: 'nord', ui: { a: 1, other: 'x' } });
    ops.patchUi({ b: 2 });
    vi.advanceTimersByTime(400);
    expect(calls.filter(([c]) => c === 'patch_settings')).toEqual([
      ['patch_settings', { patch: { ui: { a: 1, other: 'x', b: 2 } } }],
    ]);
  });

  it('does nothing while no settings are loaded', () => {
    const { store, calls, ops } = setup();
    ops.patchUi({ a: 1 });
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual([]);
    expect(store.pendingUi).toEqual({});
  });

  it('a failed ui patch shows the bare error text', async () => {
    const { store, ops } = setup({
      get_settings: () => ({ ui: {} }),
      patch_settings: () => {
        throw 'disk full';
      },
    });
    await ops.loadSettings();
    ops.patchUi({ a: 1 });
    await vi.advanceTimersByTimeAsync(400);
    expect(store.getState().toasts.map((t) => [t.level, t.message])).toEqual([['error', 'disk full']]);
  });
});

describe('settings load and save', () => {
  it('loads once for every caller; a failure toasts "Could not load settings" and leaves settings null', async () => {
    const { store, calls, ops } = setup({
      get_settings: () => {
        throw 'no engine';
      },
    });
    await Promise.all([ops.loadSettings(), ops.loadSettings()]);
    expect(calls.filter(([c]) => c === 'get_settings')).toHaveLength(1);
    expect(store.getState().settings).toBeNull();
    expect(store.getState().toasts.map((t) => t.message)).toEqual(['Could not load settings: no engine']);
  });

  it('saveSettingsPatch stores the returned record and tells whether one came back', async () => {
    const { store, ops } = setup({ patch_settings: (a) => ({ theme: (a.patch as { theme: string }).theme }) });
    expect(await ops.saveSettingsPatch({ theme: 'mocha' })).toBe(true);
    expect(store.getState().settings).toEqual({ theme: 'mocha' });
    const failing = setup({
      patch_settings: () => {
        throw 'nope';
      },
    });
    expect(await failing.ops.saveSettingsPatch({ theme: 'x' })).toBe(false);
    expect(failing.store.getState().toasts[0].message).toBe('Could not save settings: nope');
  });

  it('readUi falls back when the settings or the key are missing', async () => {
    const { ops } = setup({ get_settings: () => ({ ui: { statsPrompt: false } }) });
    expect(ops.readUi('statsPrompt', true)).toBe(true);
    await ops.loadSettings();
    expect(ops.readUi('statsPrompt', true)).toBe(false);
    expect(ops.readUi('missing', 7)).toBe(7);
  });

  it("readUi's answer has the bag's type for its key, whatever the caller would like", async () => {
    const { ops } = setup({ get_settings: () => ({ ui: { playerVolume: 0.5 } }) });
    await ops.loadSettings();
    const typed = ops as unknown as SettingsOps;
    const volume: number = typed.readUi('playerVolume', 1);
    const prompt: 'ok' | 'off' | null = typed.readUi('statsPrompt', null);
    expect([volume, prompt]).toEqual([0.5, null]);
    // @ts-expect-error a fallback of another type than the stored value's
    typed.readUi('playerVolume', 'loud');
    // @ts-expect-error the caller does not name the stored value's type
    typed.readUi<string>('playerVolume', 'loud');
  });
});

describe('callCommand and errorText', () => {
  it.each([
    [new Error('boom'), 'boom'],
    ['no such download', 'no such download'],
    ['Jorv is paused: work is in progress', 'Jorv is paused: work is in progress'],
    [{ code: 3 }, '{"code":3}'],
    [42, '42'],
    [undefined, 'undefined'],
  ])('errorText(%o)', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });

  it('never throws; a failure becomes one error toast "{what}: {error}"', async () => {
    const store = createWindowStore(visible);
    const call = createCallCommand(store);
    expect(await call(Promise.resolve(5), 'x')).toBe(5);
    expect(await call(() => Promise.reject('gone'), 'Could not open the file')).toBeUndefined();
    expect(await call(Promise.reject('plain'))).toBeUndefined();
    expect(store.getState().toasts.map((t) => [t.level, t.message])).toEqual([
      ['error', 'Could not open the file: gone'],
      ['error', 'plain'],
    ]);
  });
});

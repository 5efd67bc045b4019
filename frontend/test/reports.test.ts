import { afterEach, describe, expect, it, vi } from 'vitest';
import { createCspReporter } from '../src/shell/reports';

describe('content-security-policy reports', () => {
  it('sends the first ten violations of a page and drops the rest; a failed send is ignored', async () => {
    const send = vi.fn(() => Promise.reject(new Error('no shell')));
    const report = createCspReporter(send, () => 'progress-7');
    for (let i = 0; i < 11; i++)
      report({
        effectiveDirective: 'img-src',
        blockedURI: `https://x/${i}`,
        sourceFile: i === 0 ? 'app.js' : null,
        lineNumber: 12,
      });
    expect(send).toHaveBeenCalledTimes(10);
    expect(send.mock.calls[0]).toEqual([
      { label: 'progress-7', directive: 'img-src', blocked: 'https://x/0', source: 'app.js:12' },
    ]);
    expect((send.mock.calls[9] as unknown[])[0]).toMatchObject({ blocked: 'https://x/9', source: '' });
  });
});

describe('the page ready report', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('lets what waits for it go when it goes out, or at the end of the wait when it never does', async () => {
    vi.useFakeTimers();
    vi.resetModules();
    const reports = await import('../src/shell/reports');
    const bridge = await import('../src/shell/bridge');
    const emit = vi.fn(() => Promise.resolve());
    const boot = { label: 'main', platform: 'linux', transport: 'http' as const };
    bridge.useTransport({ invoke: vi.fn(), platform: vi.fn(), emit, connect: () => {} }, boot);
    const gone: string[] = [];
    void reports.afterReady(500).then(() => gone.push('limited'));
    void reports.afterReady(10_000).then(() => gone.push('waiting'));
    await vi.advanceTimersByTimeAsync(500);
    expect(gone).toEqual(['limited']);

    vi.stubGlobal('window', { __JORV__: boot });
    reports.sendReady(812);
    await vi.advanceTimersByTimeAsync(0);
    expect(gone).toEqual(['limited', 'waiting']);
    expect(emit).toHaveBeenCalledWith('jorv-ready', { label: 'main', ms: 812 });
    // Once it went out, a wait ends at once.
    void reports.afterReady(10_000).then(() => gone.push('after'));
    await vi.advanceTimersByTimeAsync(0);
    expect(gone).toEqual(['limited', 'waiting', 'after']);
    reports.sendReady(900);
    expect(emit).toHaveBeenCalledTimes(1);
  });
});

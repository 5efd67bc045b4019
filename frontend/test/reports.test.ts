import { describe, expect, it, vi } from 'vitest';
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

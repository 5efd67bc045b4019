import { describe, expect, it } from 'vitest';
import { defaultColumns, type ColumnId } from '../src/main/list';
import { isTick } from '../src/main/rowCells';
import type { DownloadInfo } from '../src/shell/types';
import { sampleDownload } from './fixtures/downloads';

// A row out of sight skips what isTick calls a tick and draws it only when it comes into sight: a change
// taken for a tick that is not one would leave the row showing an old name, status or size until then.
describe('what a tick is', () => {
  const running = sampleDownload(1, { status: 'downloading', size: 1000, downloaded: 100, speed: 50, eta: 18 });
  const all = defaultColumns().map((c) => ({ id: c.id }));
  const only = (...ids: ColumnId[]) => ids.map((id) => ({ id }));
  it.each<[string, Partial<DownloadInfo>, { id: ColumnId }[], boolean]>([
    ['more downloaded, another rate and time left', { downloaded: 400, speed: 90, eta: 7 }, all, true],
    ['the name changes', { fileName: 'other.bin', downloaded: 400 }, all, false],
    ['the size becomes known', { size: 2000 }, all, false],
    ['the download ends', { status: 'completed', downloaded: 1000 }, all, false],
    [
      'it starts to wait for a retry',
      { errorText: { key: 'retry', args: {}, texts: {} }, error: 'waiting' },
      all,
      false,
    ],
    ['it ends with only the name shown', { status: 'completed' }, only('name'), true],
    ['it ends with the size shown', { status: 'completed' }, only('name', 'size'), false],
    ['another queue with the queue shown', { queueId: 'q2' }, only('name', 'queue'), false],
  ])('%s', (_, change, columns, tick) => {
    expect(isTick(columns, running, { ...running, ...change })).toBe(tick);
  });

  it('a connecting download that starts to download is drawn, its bar changes its label', () => {
    const connecting = { ...running, status: 'connecting' as const };
    expect(isTick(all, connecting, running)).toBe(false);
    expect(isTick(all, connecting, { ...connecting, downloaded: 500 })).toBe(true);
  });
});

import { describe, expect, it } from 'vitest';
import { defaultColumns, type ColumnId } from '../src/main/list';
import type { VNode } from 'preact';
import { StatusCell, isTick } from '../src/main/rowCells';
import type { DownloadInfo, QueueView } from '../src/shell/types';
import { sampleDownload } from './fixtures/downloads.mjs';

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

// What a cell says, its bar's label included.
function said(node: unknown): string {
  if (node == null || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(said).join('');
  const v = node as VNode<{ children?: unknown; label?: string }>;
  // A bar draws with hooks; its label is what it says.
  if (v.props?.label != null) return v.props.label;
  if (typeof v.type === 'function') return said((v.type as (p: unknown) => unknown)(v.props));
  return said(v.props?.children);
}

function sampleQueue(extra: Partial<QueueView> = {}, schedule: Partial<QueueView['schedule']> = {}): QueueView {
  return {
    id: 'q1',
    name: 'Night',
    builtin: false,
    running: false,
    items: [1],
    filesAtOnce: 1,
    maxRetries: 3,
    schedule: {
      startEnabled: false,
      startTime: '04:45',
      mode: 'daily',
      onceDate: null,
      days: [],
      repeatEnabled: false,
      repeatEveryMinutes: 0,
      stopEnabled: false,
      stopTime: '07:00',
      wakeToStart: false,
      ...schedule,
    },
    whenDone: { action: 'none', force: false },
    syncEveryMinutes: null,
    startOnLaunch: false,
    ...extra,
  };
}

// A stopped download that its queue starts at the queue's time waits in it: the row says so, not "Stopped".
describe('a stopped row of a queue', () => {
  const row = sampleDownload(1, { status: 'stopped', size: 1000, downloaded: 0, queueId: 'q1' });
  it.each<[string, QueueView[], Partial<DownloadInfo>, string]>([
    ["waits for the queue's start time", [sampleQueue({}, { startEnabled: true })], {}, 'Queued'],
    ['of a queue with no start time', [sampleQueue()], {}, 'Stopped'],
    ['of a queue that runs (held by a pause)', [sampleQueue({ running: true }, { startEnabled: true })], {}, 'Stopped'],
    ['of no queue', [sampleQueue({}, { startEnabled: true })], { queueId: null }, 'Stopped'],
    ['that failed', [sampleQueue({}, { startEnabled: true })], { status: 'failed' }, 'Error'],
  ])('%s', (_, queues, change, text) => {
    const shown = said(StatusCell({ d: { ...row, ...change }, queues }));
    expect(shown).toContain(text);
    if (text !== 'Stopped') expect(shown).not.toContain('Stopped');
  });
});

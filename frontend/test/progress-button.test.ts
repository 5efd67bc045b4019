import { describe, expect, it } from 'vitest';
import { mainButton } from '../src/progress/status';
import type { DownloadInfo } from '../src/shell/types';

describe("the progress window's default button", () => {
  const cases: [string, DownloadInfo['status'], number, string][] = [
    ['a running download pauses', 'downloading', 500, 'Pause'],
    ['a queued one pauses, before any byte', 'queued', 0, 'Pause'],
    ['a stopped one with bytes kept resumes', 'stopped', 500, 'Resume'],
    ['a failure that kept its part resumes', 'failed', 500, 'Resume'],
    ['a failure that took its part starts afresh', 'failed', 0, 'Start'],
    ['one never fetched starts', 'stopped', 0, 'Start'],
  ];
  it.each(cases)('%s', (_, status, downloaded, words) => {
    expect(mainButton({ status, downloaded })).toBe(words);
  });
});

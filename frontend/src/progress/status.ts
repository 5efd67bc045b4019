// The progress window's status row, apart from the window so that the tests read what it says.
import { isActive } from '../format/filekind';
import { statusText } from '../format/format';
import { markText } from '../i18n/i18n';
import { failureText } from '../shell/failures';
import type { DownloadInfo } from '../shell/types';

/** The status row: a failure with its reason, a wait to retry with its reason and attempt. */
export function statusLine(d: DownloadInfo): string {
  const said = failureText(d);
  if (d.status === 'failed' && said) return `${statusText(d)}: ${said}`;
  if ((d.status === 'connecting' || d.status === 'downloading') && d.errorText && said) return said;
  return statusText(d);
}

/** The default button's words, untranslated: with nothing kept (never fetched, or a failure that took the
 * part file) a press starts afresh, and saying Resume would promise bytes that are gone. */
export function mainButton(d: Pick<DownloadInfo, 'status' | 'downloaded'>): string {
  if (isActive(d) || d.status === 'queued') return markText('Pause');
  return d.downloaded > 0 ? markText('Resume') : markText('Start');
}

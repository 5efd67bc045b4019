// The progress window's status row, apart from the window so that the tests read what it says.
import { statusText } from '../format/format';
import { failureText } from '../shell/failures';
import type { DownloadInfo } from '../shell/types';

/** The status row: a failure with its reason, a wait to retry with its reason and attempt. */
export function statusLine(d: DownloadInfo): string {
  const said = failureText(d);
  if (d.status === 'failed' && said) return `${statusText(d)}: ${said}`;
  if ((d.status === 'connecting' || d.status === 'downloading') && d.errorText && said) return said;
  return statusText(d);
}

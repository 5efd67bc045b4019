// A failure as the windows show it: the sentence of its kind (or the known sentence it starts with) in the
// user's language, with its values and, after it once, its technical detail (`translateText` on the text the
// program sends by key beside the English words). A failure of an earlier program, with no key, reads as it
// was written.
import { translateText, type KeyedText } from '../i18n/i18n';

interface Failed {
  error?: string | null;
  errorText?: KeyedText | null;
}

/** A download's failure, or why it waits to retry; none when it has none. */
export function failureText(d: Failed): string | null {
  return d.error ? translateText(d.errorText, d.error) : null;
}

/** The warning of a probe (File Info); none when it has none. */
export function warningText(p: { warning?: string | null; warningText?: KeyedText | null }): string | null {
  return p.warning ? translateText(p.warningText, p.warning) : null;
}

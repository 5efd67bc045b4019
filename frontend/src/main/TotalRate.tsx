import { formatSpeed } from '../format/format';
import { translate } from '../i18n/i18n';
import { Glyph } from '../components/icons';
import { useStore } from '../shell/page';
import { tallyOfMap } from '../shell/rows';

// The total rate changes at every tick while anything runs: drawn on its own, so a tick draws it and not the
// whole status bar.
export function TotalRate() {
  const rate = useStore((s) => (s.pending?.counts ?? tallyOfMap(s.downloads)).rate);
  return (
    // The status bar announces its counts; the rate changes at every tick and is read when asked for.
    <span class="sb-rate" title={translate('Total transfer rate')} aria-live="off">
      <Glyph name="arrowDown" size={12} />
      {formatSpeed(rate, true)}
    </span>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { platform } from '../shell/bridge';
import { Glyph } from './icons';

/** The minimise, maximise (unless left out) and close buttons an undecorated window draws itself. */
export function WindowButtons({ onClose, maximize = true }: { onClose?: () => void; maximize?: boolean }) {
  const [maximised, setMaximised] = useState(false);
  useEffect(() => {
    if (!maximize) return;
    const check = () =>
      platform('is_maximized').then(
        (m) => setMaximised(!!m),
        () => {},
      );
    check();
    window.addEventListener('resize', check);
    return () => window.removeEventListener('resize', check);
  }, [maximize]);
  return (
    <span class="window-buttons">
      <button
        type="button"
        class="wbtn"
        title={translate('Minimize')}
        aria-label={translate('Minimize')}
        onClick={() => platform('minimize').catch(() => {})}
      >
        <Glyph name="minus" size={12} />
      </button>
      {maximize && (
        <button
          type="button"
          class="wbtn"
          title={maximised ? translate('Restore') : translate('Maximize')}
          aria-label={maximised ? translate('Restore') : translate('Maximize')}
          onClick={() => platform('toggle_maximize').catch(() => {})}
        >
          <Glyph name={maximised ? 'dot' : 'stopSq'} size={12} />
        </button>
      )}
      <button
        type="button"
        class="wbtn close"
        title={translate('Close')}
        aria-label={translate('Close')}
        onClick={() => (onClose ? onClose() : platform('close').catch(() => {}))}
      >
        <Glyph name="close" size={12} />
      </button>
    </span>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { Spinner } from '../../components/controls';
import { Dialog, type DialogViewProps } from '../../components/dialog';
import { BrowserLogo } from '../../components/icons';
import { openExternal } from '../../components/window';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { patchUi, useEvent } from '../../shell/page';
import { SNOOZE_MS, type IntegrationReport } from '../prompts';

const CHROME_STORE = 'https://chromewebstore.google.com/detail/jorv';
const FIREFOX_STORE = 'https://addons.mozilla.org/firefox/addon/jorv/';

const open = (url: string) => void openExternal(url).catch(() => {});

type Stage = 'ask' | 'waiting' | 'done';

export function ExtensionPrompt({ modal, top, close }: DialogViewProps) {
  const chrome = !!modal.chrome;
  const firefox = !!modal.firefox;
  const [stage, setStage] = useState<Stage>('ask');
  const [store, setStore] = useState<'chrome' | 'firefox'>(chrome ? 'chrome' : 'firefox');
  const finish = () => {
    if (stage !== 'done') patchUi({ extensionPromptSnooze: Date.now() + SNOOZE_MS });
    close();
  };
  const goTo = (which: 'chrome' | 'firefox') => {
    setStore(which);
    open(which === 'chrome' ? CHROME_STORE : FIREFOX_STORE);
    setStage('waiting');
  };
  const found = (report: IntegrationReport | null) => {
    if (report?.extensionFound) setStage('done');
  };
  useEvent('integration-changed', (r) => stage === 'waiting' && found(r));
  useEffect(() => {
    if (stage !== 'waiting') return;
    const h = setInterval(() => void invoke('integration_status').then(found, () => {}), 2500);
    return () => clearInterval(h);
  }, [stage]);
  useEffect(() => {
    if (stage !== 'done') return;
    const h = setTimeout(close, 2500);
    return () => clearTimeout(h);
  }, [stage]);
  const footer =
    stage === 'ask' ? (
      <>
        <button type="button" class="btn" onClick={finish}>
          {translate('Not now')}
        </button>
        {chrome && (
          <button type="button" class="btn primary" data-autofocus onClick={() => goTo('chrome')}>
            {translate('Add to Chrome')}
          </button>
        )}
        {firefox && (
          <button
            type="button"
            class={`btn${chrome ? '' : ' primary'}`}
            data-autofocus={!chrome || undefined}
            onClick={() => goTo('firefox')}
          >
            {translate('Add to Firefox')}
          </button>
        )}
      </>
    ) : stage === 'waiting' ? (
      <>
        <button type="button" class="btn" onClick={() => goTo(store)}>
          {translate('Open the store again')}
        </button>
        <button type="button" class="btn primary" onClick={finish}>
          {translate('Close')}
        </button>
      </>
    ) : (
      <button type="button" class="btn primary" data-autofocus onClick={finish}>
        {translate('Done')}
      </button>
    );
  return (
    <Dialog
      title={translate('Browser extension')}
      width={chrome && firefox ? 440 : 400}
      top={top}
      onClose={finish}
      onEnter={stage === 'ask' ? () => goTo(chrome ? 'chrome' : 'firefox') : undefined}
      footer={footer}
    >
      <div class="confirm-body">
        {stage === 'waiting' ? <Spinner size={28} /> : <BrowserLogo browser={store} size={36} />}
        <div class="confirm-text">
          {stage === 'ask' && (
            <>
              <strong>{translate('Add Jorv to your browser')}</strong>
              <p>
                {translate(
                  "The browser extension isn't installed yet. Install it now, and Jorv takes over your downloads from your browser.",
                )}
              </p>
            </>
          )}
          {stage === 'waiting' && (
            <>
              <strong>{translate('Waiting for the extension…')}</strong>
              <p>
                {store === 'chrome'
                  ? translate(
                      "In the Chrome Web Store, click Add to Chrome, then Add extension. This window notices when it's in.",
                    )
                  : translate("On Firefox Add-ons, click Add to Firefox, then Add. This window notices when it's in.")}
              </p>
            </>
          )}
          {stage === 'done' && (
            <>
              <strong>{translate('The extension is installed')}</strong>
              <p>{translate('Jorv now takes over your downloads from the browser.')}</p>
            </>
          )}
        </div>
      </div>
    </Dialog>
  );
}

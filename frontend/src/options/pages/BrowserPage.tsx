import { useEffect, useState } from 'preact/hooks';
import { Banner, PrefsSection, Spinner } from '../../components/controls';
import { BrowserLogo, Icon } from '../../components/icons';
import { openExternal } from '../../components/window';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { errorText } from '../../shell/commands';
import { callCommand, useEvent } from '../../shell/page';
import { isMac } from '../../shell/platform';
import { cardState, type CardState, type BrowserCardsStatus } from '../model';

const STORES = {
  chrome: 'https://chromewebstore.google.com/search/Jorv',
  firefox: 'https://addons.mozilla.org/firefox/search/?q=Jorv',
};

const STATE_TEXT: Record<CardState, () => string> = {
  Connected: () => translate('Connected'),
  Added: () => translate('Added'),
  'Turned off': () => translate('Turned off'),
  'Not added': () => translate('Not added'),
};

export function BrowserPage() {
  const [status, setStatus] = useState<BrowserCardsStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ask = async () => {
    setError(null);
    try {
      setStatus(await invoke('integration_status'));
    } catch (failure) {
      setError(
        translate('{what}: {error}', {
          what: translate('Could not read the integration status'),
          error: errorText(failure),
        }),
      );
    }
  };
  useEffect(() => {
    void ask();
  }, []);
  useEvent('integration-changed', (st) => st && typeof st === 'object' && setStatus(st));

  if (error)
    return (
      <div class="opt-load-error">
        <p class="err selectable">{error}</p>
        <button type="button" class="btn" onClick={() => void ask()}>
          {translate('Retry')}
        </button>
      </div>
    );
  if (!status)
    return (
      <div class="opt-loading">
        <Spinner size={22} />
      </div>
    );

  const add = async (card: 'chrome' | 'firefox') => {
    await openExternal(STORES[card]).catch(() => {});
    const answer = await callCommand(invoke('install_integration'), translate('Install failed'));
    if (answer) setStatus(answer);
  };
  const cards = [
    {
      id: 'chrome' as const,
      name: 'Chrome',
      source: translate('Chrome Web Store'),
      also: translate('Also Edge, Brave, Opera, Vivaldi and Arc'),
      addLabel: translate('Add to Chrome'),
    },
    {
      id: 'firefox' as const,
      name: 'Firefox',
      source: translate('Firefox Add-ons'),
      also: '',
      addLabel: translate('Add to Firefox'),
    },
  ];
  return (
    <>
      {!status.hostExists && (
        <Banner level="error">
          {translate('The helper program ({path}) is missing. Reinstall Jorv.', { path: status.hostPath })}
        </Banner>
      )}
      <PrefsSection title={translate('Browser extension')}>
        <div class="opt-cards">
          {cards.map((c) => {
            const state = cardState(status, c.id);
            const done = state === 'Connected' || state === 'Added';
            return (
              <div class="opt-card" key={c.id}>
                <BrowserLogo browser={c.id} size={36} />
                <div class="opt-card-text">
                  <strong>{c.name}</strong>
                  <span class="dim">{c.also ? `${c.source} · ${c.also}` : c.source}</span>
                  <span class={`opt-state opt-state-${state.replace(' ', '-').toLowerCase()}`}>
                    {STATE_TEXT[state]()}
                  </span>
                </div>
                {done ? (
                  <button type="button" class="btn" onClick={() => void add(c.id)}>
                    {c.source} <Icon name="external" size={14} />
                  </button>
                ) : (
                  <button type="button" class="btn primary" onClick={() => void add(c.id)}>
                    {c.addLabel}
                  </button>
                )}
              </div>
            );
          })}
        </div>
      </PrefsSection>
      {isMac() && (
        <p class="dim">
          {translate("Safari's extension comes with Jorv. Turn it on in Safari › Settings › Extensions.")}
        </p>
      )}
    </>
  );
}

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { Dialog } from '../components/dialog';
import { Spinner, Switch } from '../components/controls';
import { BrowserLogo, Icon } from '../components/icons';
import { openExternal } from '../components/window';
import { bootInfo, invoke } from '../shell/bridge';
import { loadSettings, patchUi, readUi, saveSettingsPatch, useEvent, useStore, windowStore } from '../shell/page';
import * as A from './actions';
import type { DialogViewProps } from './Dialogs';
import { SITE } from './site';
import { extensionTargets, feedbackRule, osName, SNOOZE_MS, snoozed, type IntegrationReport } from './prompts';

const CHROME_STORE = 'https://chromewebstore.google.com/detail/jorv';
const FIREFOX_STORE = 'https://addons.mozilla.org/firefox/addon/jorv/';

const state = () => windowStore.getState();
const open = (url: string) => void openExternal(url).catch(() => {});

/** True from the window's start until the usage card has either shown and been answered or been ruled out. */
let usagePending = true;

function usageWanted(): boolean {
  const s = state().settings;
  return !!s && s.usageStats === true && readUi<unknown>('statsPrompt', undefined) === undefined;
}

export function UsageCard() {
  const [shown, setShown] = useState(false);
  const [answered, setAnswered] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  useStore((s) => s.settings);
  const modals = useStore((s) => s.modals.length);
  useEffect(() => {
    const handle = setTimeout(() => {
      if (usageWanted() && state().modals.length === 0) setShown(true);
      else usagePending = false;
    }, 1200);
    return () => clearTimeout(handle);
  }, []);
  const visible = shown && !answered && usageWanted();
  useLayoutEffect(() => {
    const root = document.documentElement;
    if (visible && card.current) root.style.setProperty('--usage-card', `${card.current.offsetHeight + 8}px`);
    else root.style.removeProperty('--usage-card');
    if (shown && !visible) usagePending = false;
  }, [visible, modals]);
  if (!visible) return null;
  const answer = (fn: () => void) => {
    setAnswered(true);
    usagePending = false;
    fn();
  };
  return (
    <div class="usage-card" ref={card} role="region" aria-label={translate('Anonymous usage statistics')}>
      <Icon name="shield" size={28} tint="blue" />
      <div class="usage-text">
        <strong>{translate('Anonymous usage statistics')}</strong>
        <span class="dim">
          {translate('Jorv sends an anonymous report with its version, the {os} version and how many downloads finished or failed, but never addresses or file names.', {
            os: osName(bootInfo().platform),
          })}
        </span>
      </div>
      <button type="button" class="btn" onClick={() => open(`${SITE}/privacy/`)}>
        {translate("What's sent")}
      </button>
      <button
        type="button"
        class="btn"
        onClick={() =>
          answer(() => {
            void saveSettingsPatch({ usageStats: false });
            patchUi({ statsPrompt: 'off' });
          })
        }
      >
        {translate('Turn off')}
      </button>
      <button type="button" class="btn primary" onClick={() => answer(() => patchUi({ statsPrompt: 'ok' }))}>
        {translate('OK')}
      </button>
    </div>
  );
}

/** Starts the extension and feedback prompts' triggers once per window life. */
export function usePromptTriggers() {
  useEffect(() => {
    let gone = false;
    const timers: ReturnType<typeof setTimeout>[] = [];
    void loadSettings().then(() => {
      timers.push(
        setTimeout(async () => {
          if (gone || snoozed(readUi<unknown>('extensionPromptSnooze', null), Date.now())) return;
          const report = await invoke<IntegrationReport>('integration_status').catch(() => null);
          const targets = extensionTargets(report);
          if (!gone && targets && state().modals.length === 0) A.openDialog('extensionPrompt', targets);
        }, 1500),
      );
      const feedback = () => {
        timers.push(
          setTimeout(() => {
            if (gone) return;
            const now = Date.now();
            const rule = feedbackRule(readUi<unknown>('feedbackPrompt', null), now);
            if (rule.store !== undefined) patchUi({ feedbackPrompt: rule.store });
            if (rule.show && state().modals.length === 0 && !usagePending) A.openDialog('feedbackPrompt');
          }, 3000),
        );
      };
      if (document.visibilityState === 'visible') feedback();
      else {
        const onVisible = () => {
          if (document.visibilityState !== 'visible') return;
          document.removeEventListener('visibilitychange', onVisible);
          feedback();
        };
        document.addEventListener('visibilitychange', onVisible);
      }
    });
    return () => {
      gone = true;
      timers.forEach(clearTimeout);
    };
  }, []);
}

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
  const found = (report: unknown) => {
    if ((report as IntegrationReport | null)?.extensionFound) setStage('done');
  };
  useEvent<unknown>('integration-changed', (r) => stage === 'waiting' && found(r));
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
          <button type="button" class={`btn${chrome ? '' : ' primary'}`} data-autofocus={!chrome || undefined} onClick={() => goTo('firefox')}>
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
              <p>{translate("The browser extension isn't installed yet. Install it now, and Jorv takes over your downloads from your browser.")}</p>
            </>
          )}
          {stage === 'waiting' && (
            <>
              <strong>{translate('Waiting for the extension…')}</strong>
              <p>
                {store === 'chrome'
                  ? translate("In the Chrome Web Store, click Add to Chrome, then Add extension. This window notices when it's in.")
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

export function FeedbackPrompt({ top, close }: DialogViewProps) {
  const [never, setNever] = useState(false);
  const closed = useRef(false);
  const finish = () => {
    if (!closed.current) {
      closed.current = true;
      patchUi({ feedbackPrompt: never ? 'never' : Date.now() });
    }
    close();
  };
  const report = (kind: 'bug' | 'idea') => {
    open(`${SITE}/report/?type=${kind}`);
    finish();
  };
  return (
    <Dialog
      title={translate('Feedback')}
      width={400}
      top={top}
      onClose={finish}
      footerLeft={
        <label class="check">
          <Switch on={never} onChange={setNever} label={translate("Don't show again")} />
          <span>{translate("Don't show again")}</span>
        </label>
      }
      footer={
        <button type="button" class="btn" onClick={finish}>
          {translate('Not now')}
        </button>
      }
    >
      <div class="feedback">
        <Icon name="download" size={40} tint="blue" />
        <strong>{translate('Facing any bugs?')}</strong>
        <strong>{translate('Want a new feature?')}</strong>
        <p class="dim">{translate('Tell us on the website. We read every report, and you can follow what happens to it.')}</p>
        <button type="button" class="choice" onClick={() => report('bug')}>
          <strong>{translate('Report a bug')}</strong>
          <span class="dim">{translate("A crash, an error or something that's off")}</span>
        </button>
        <button type="button" class="choice" onClick={() => report('idea')}>
          <strong>{translate('Suggest a feature')}</strong>
          <span class="dim">{translate("Something you'd like Jorv to do")}</span>
        </button>
        <span class="dim small">{translate('No account needed · About a minute')}</span>
      </div>
    </Dialog>
  );
}

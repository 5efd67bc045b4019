import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { Icon } from '../components/icons';
import { openExternal } from '../components/window';
import { bootInfo, invoke } from '../shell/bridge';
import { sendsStats } from '../shell/stats';
import { loadSettings, patchUi, readUi, saveSettingsPatch, useStore, windowStore } from '../shell/page';
import * as A from './actions';
import { SITE } from './site';
import { extensionTargets, feedbackRule, osName, snoozed } from './prompts';

const state = () => windowStore.getState();
const open = (url: string) => void openExternal(url).catch(() => {});

/** True from the window's start until the usage card has either shown and been answered or been ruled out. */
let usagePending = true;

function usageWanted(): boolean {
  const s = state().settings;
  return !!s && s.usageStats === true && readUi('statsPrompt', undefined) === undefined;
}

export function UsageCard() {
  const [shown, setShown] = useState(false);
  const [answered, setAnswered] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  useStore((s) => s.settings);
  const modals = useStore((s) => s.modals.length);
  useEffect(() => {
    // A build or run that sends no report has nothing to ask about: the card would tell of a report never sent.
    const sends = sendsStats();
    let gone = false;
    const handle = setTimeout(() => {
      void sends.then((yes) => {
        if (gone) return;
        if (yes && usageWanted() && state().modals.length === 0) setShown(true);
        else usagePending = false;
      });
    }, 1200);
    return () => {
      gone = true;
      clearTimeout(handle);
    };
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
          {translate(
            'Jorv sends an anonymous report with its version, the {os} version and how many downloads finished or failed, but never addresses or file names.',
            {
              os: osName(bootInfo().platform),
            },
          )}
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
          if (gone || snoozed(readUi('extensionPromptSnooze', null), Date.now())) return;
          const report = await invoke('integration_status').catch(() => null);
          const targets = extensionTargets(report);
          if (!gone && targets && state().modals.length === 0) A.openDialog('extensionPrompt', targets);
        }, 1500),
      );
      const feedback = () => {
        timers.push(
          setTimeout(() => {
            if (gone) return;
            const now = Date.now();
            const rule = feedbackRule(readUi('feedbackPrompt', null), now);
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

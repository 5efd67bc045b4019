import { useRef } from 'preact/hooks';
import { ProgressBar } from '../../components/controls';
import { Dialog } from '../../components/dialog';
import { Glyph } from '../../components/icons';
import { builtinName } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand, useStore, windowStore } from '../../shell/page';
import { countdownText } from '../prompts';

const state = () => windowStore.getState();

/** The when-done countdown: its own layer, shown while the engine counts down. */
export function CountdownLayer({ platformName }: { platformName: string }) {
  const countdown = useStore((s) => s.countdown);
  const first = useRef<{ key: string; seconds: number } | null>(null);
  if (!countdown?.action) {
    first.current = null;
    return null;
  }
  const key = `${countdown.action}|${countdown.queueName}`;
  if (!first.current || first.current.key !== key) first.current = { key, seconds: Math.max(1, countdown.secondsLeft) };
  const share = Math.max(0, Math.min(100, (countdown.secondsLeft / first.current.seconds) * 100));
  const cancel = () => {
    state().setCountdown(null);
    void callCommand(invoke('cancel_when_done'), translate('Could not cancel'));
  };
  const [before, after] = countdownText(countdown.action, countdown.secondsLeft, platformName).split('\u0000');
  return (
    <div class="countdown-layer">
      <Dialog
        title={translate('Downloads finished')}
        width={420}
        onClose={cancel}
        footer={
          <button type="button" class="btn primary" data-autofocus onClick={cancel}>
            {translate('Cancel')}
          </button>
        }
      >
        <div class="confirm-body">
          <Glyph name="warn" size={28} class="warn" />
          <div class="confirm-text">
            <p>
              {before}
              <strong>{countdown.secondsLeft}</strong>
              {after}
            </p>
            <p class="dim">{translate('“{name}” has finished.', { name: builtinName(countdown.queueName) })}</p>
            <ProgressBar value={share} state="paused" />
          </div>
        </div>
      </Dialog>
    </div>
  );
}

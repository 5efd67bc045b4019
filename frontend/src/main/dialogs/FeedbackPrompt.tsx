import { useRef, useState } from 'preact/hooks';
import { Switch } from '../../components/controls';
import { Dialog, type DialogViewProps } from '../../components/dialog';
import { Icon } from '../../components/icons';
import { openExternal } from '../../components/window';
import { translate } from '../../i18n/i18n';
import { patchUi } from '../../shell/page';
import { SITE } from '../site';

const open = (url: string) => void openExternal(url).catch(() => {});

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
        <p class="dim">
          {translate('Tell us on the website. We read every report, and you can follow what happens to it.')}
        </p>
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

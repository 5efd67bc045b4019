import { Dialog, type DialogViewProps } from '../../components/dialog';
import { Icon } from '../../components/icons';
import { translate } from '../../i18n/i18n';

export function ConfirmDialog({ modal, top, close }: DialogViewProps) {
  const run = () => {
    close();
    (modal.onOk as (() => void) | undefined)?.();
  };
  return (
    <Dialog
      title={modal.title as string}
      width={420}
      top={top}
      onClose={close}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" data-autofocus onClick={run}>
            {(modal.okLabel as string) || translate('OK')}
          </button>
        </>
      }
    >
      <div class="confirm-body">
        <Icon name="done" size={28} tint="blue" />
        <p class="confirm-text">{modal.message as string}</p>
      </div>
    </Dialog>
  );
}

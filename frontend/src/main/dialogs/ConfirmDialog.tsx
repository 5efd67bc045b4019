import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { Icon } from '../../components/icons';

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
      footer={<DialogFooter onClose={close} onOk={run} okLabel={(modal.okLabel as string) || undefined} autofocus />}
    >
      <div class="confirm-body">
        <Icon name="done" size={28} tint="blue" />
        <p class="confirm-text">{modal.message as string}</p>
      </div>
    </Dialog>
  );
}

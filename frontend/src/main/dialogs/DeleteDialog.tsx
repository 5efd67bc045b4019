import { useState } from 'preact/hooks';
import { Checkbox } from '../../components/controls';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { Icon } from '../../components/icons';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand, windowStore } from '../../shell/page';

export function DeleteDialog({ modal, top, close }: DialogViewProps) {
  const ids = modal.ids as number[];
  const downloads = windowStore.getState().downloads;
  const names = ids.map((id) => downloads.get(id)?.fileName ?? String(id));
  const [withFiles, setWithFiles] = useState(!!modal.withFiles);
  const run = () => {
    close();
    void callCommand(invoke('delete_downloads', { ids, deleteFiles: withFiles }), translate('Delete failed'));
  };
  const [before, after] =
    ids.length === 1
      ? translate('Remove {name} from the list?', { name: '\u0000' }).split('\u0000')
      : translate('Remove {n} downloads from the list?', { n: '\u0000' }).split('\u0000');
  return (
    <Dialog
      title={translate('Delete downloads')}
      width={440}
      top={top}
      onClose={close}
      footer={<DialogFooter onClose={close} onOk={run} okLabel={translate('Delete')} danger autofocus />}
    >
      <div class="confirm-body">
        <Icon name="warn" size={32} tint="orange" />
        <div class="confirm-text">
          <p>
            {before}
            <strong>{ids.length === 1 ? names[0] : ids.length}</strong>
            {after}
          </p>
          {ids.length > 1 && (
            <ul class="name-list selectable">
              {names.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          <Checkbox label={translate('Also delete the files from disk')} checked={withFiles} onChange={setWithFiles} />
        </div>
      </div>
    </Dialog>
  );
}

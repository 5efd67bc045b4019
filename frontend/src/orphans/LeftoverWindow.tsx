import { useEffect, useState } from 'preact/hooks';
import { CheckTable, toggled } from '../components/checktable';
import { Spinner } from '../components/controls';
import { Dialog, DialogFooter } from '../components/dialog';
import { splitPath } from '../format/filekind';
import { formatShortDateTime, formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { callCommand, windowStore } from '../shell/page';
import type { Modal } from '../shell/store';
import { selectionLine, totalSize, type OrphanPart } from './model';
import './orphans.css';

/** Part files and stream work folders that no download owns: found, chosen and deleted. */
export function LeftoverWindow({ top = true, close }: { modal?: Modal; top?: boolean; close: () => void }) {
  const [files, setFiles] = useState<OrphanPart[] | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [scanning, setScanning] = useState(false);
  const [deleting, setDeleting] = useState(false);

  const scan = async () => {
    setScanning(true);
    const found =
      (await callCommand(invoke('find_orphan_parts'), translate('Could not scan the download folders'))) ?? [];
    setFiles(found);
    setSelected(new Set(found.map((f) => f.path)));
    setScanning(false);
  };
  useEffect(() => {
    void scan();
  }, []);

  const list = files ?? [];
  const chosen = list.filter((f) => selected.has(f.path));
  const toggle = (path: string) => setSelected((old) => toggled(old, path));

  const remove = () => {
    const n = chosen.length;
    const size = formatSize(totalSize(chosen));
    const paths = chosen.map((f) => f.path);
    windowStore.getState().openModal({
      kind: 'confirm',
      title: translate('Delete leftover files'),
      message:
        n === 1
          ? translate('Delete {n} partial file ({size})? It cannot be resumed afterwards.', { n, size })
          : translate('Delete {n} partial files ({size})? They cannot be resumed afterwards.', { n, size }),
      okLabel: translate('Delete'),
      onOk: async () => {
        setDeleting(true);
        const count = await callCommand(
          invoke('delete_orphan_parts', { paths }),
          translate('Could not delete the files'),
        );
        setDeleting(false);
        if (typeof count === 'number')
          windowStore
            .getState()
            .toast(
              count === 1
                ? translate('Deleted {n} leftover partial file.', { n: count })
                : translate('Deleted {n} leftover partial files.', { n: count }),
              'info',
            );
        await scan();
      },
    });
  };

  return (
    <Dialog
      title={translate('Leftover partial files')}
      icon="folder"
      width={640}
      top={top}
      onClose={close}
      class="orphans-dialog"
      footerLeft={
        <>
          <button type="button" class="btn" disabled={scanning || deleting} onClick={() => void scan()}>
            {translate('Rescan')}
          </button>
          {files && <span class="dim orph-status">{selectionLine(list, chosen)}</span>}
        </>
      }
      footer={
        <DialogFooter
          onClose={close}
          closeLabel={translate('Close')}
          onOk={remove}
          okLabel={translate('Delete selected')}
          okDisabled={chosen.length === 0 || deleting}
        />
      }
    >
      <p class="dim orph-hint">
        {translate(
          'Temp files (.jorvpart) and stream work folders in the download and category folders that no download in the list uses.',
        )}
      </p>
      <div class="orph-table-wrap">
        {scanning ? (
          <div class="orph-scanning">
            <Spinner size={18} /> <span>{translate('Scanning…')}</span>
          </div>
        ) : (
          <CheckTable
            class="orph-table"
            columns={[
              { label: translate('File') },
              { label: translate('Size'), width: '90px' },
              { label: translate('Modified'), width: '130px' },
            ]}
            rows={list}
            keyOf={(f) => f.path}
            ticked={selected}
            onToggle={toggle}
            onTickAll={(on) => setSelected(on ? new Set(list.map((f) => f.path)) : new Set())}
            allLabel={translate('Select all')}
            labelOf={(f) => splitPath(f.path).name}
            titleOf={(f) => f.path}
            empty={translate('No leftover partial files.')}
            emptyClass="orph-empty"
            cells={(f) => {
              const { folder, name } = splitPath(f.path);
              return (
                <>
                  <td class="orph-file">
                    <span class="orph-name">{name}</span>
                    <span class="dim orph-folder"> — {folder}</span>
                  </td>
                  <td>{formatSize(f.size)}</td>
                  <td>{f.modified ? formatShortDateTime(f.modified) : ''}</td>
                </>
              );
            }}
          />
        )}
      </div>
    </Dialog>
  );
}

export default LeftoverWindow;

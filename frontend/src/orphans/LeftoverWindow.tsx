import { useEffect, useState } from 'preact/hooks';
import { Spinner } from '../components/controls';
import { Dialog } from '../components/dialog';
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
    const found = (await callCommand(invoke<OrphanPart[]>('find_orphan_parts'), translate('Could not scan the download folders'))) ?? [];
    setFiles(found);
    setSelected(new Set(found.map((f) => f.path)));
    setScanning(false);
  };
  useEffect(() => {
    void scan();
  }, []);

  const list = files ?? [];
  const chosen = list.filter((f) => selected.has(f.path));
  const all = list.length > 0 && chosen.length === list.length;

  const toggle = (path: string) =>
    setSelected((old) => {
      const next = new Set(old);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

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
        const count = await callCommand(invoke<number>('delete_orphan_parts', { paths }), translate('Could not delete the files'));
        setDeleting(false);
        if (typeof count === 'number')
          windowStore
            .getState()
            .toast(count === 1 ? translate('Deleted {n} leftover partial file.', { n: count }) : translate('Deleted {n} leftover partial files.', { n: count }), 'info');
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
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Close')}
          </button>
          <button type="button" class="btn primary" disabled={chosen.length === 0 || deleting} onClick={remove}>
            {translate('Delete selected')}
          </button>
        </>
      }
    >
      <p class="dim orph-hint">{translate('Temp files (.jorvpart) and stream work folders in the download and category folders that no download in the list uses.')}</p>
      <div class="orph-table-wrap">
        {scanning ? (
          <div class="orph-scanning">
            <Spinner size={18} /> <span>{translate('Scanning…')}</span>
          </div>
        ) : (
          <table class="orph-table">
            <colgroup>
              <col style={{ width: '30px' }} />
              <col />
              <col style={{ width: '90px' }} />
              <col style={{ width: '130px' }} />
            </colgroup>
            <thead>
              <tr>
                <th>
                  <input
                    type="checkbox"
                    aria-label={translate('Select all')}
                    checked={all}
                    disabled={list.length === 0}
                    onChange={() => setSelected(all ? new Set() : new Set(list.map((f) => f.path)))}
                  />
                </th>
                <th>{translate('File')}</th>
                <th>{translate('Size')}</th>
                <th>{translate('Modified')}</th>
              </tr>
            </thead>
            <tbody>
              {list.length === 0 && (
                <tr>
                  <td colSpan={4} class="dim orph-empty">
                    {translate('No leftover partial files.')}
                  </td>
                </tr>
              )}
              {list.map((f) => {
                const { folder, name } = splitPath(f.path);
                const on = selected.has(f.path);
                return (
                  <tr key={f.path} class={on ? 'on' : 'off'} title={f.path} onClick={() => toggle(f.path)}>
                    <td>
                      <input type="checkbox" checked={on} aria-label={name} onClick={(e) => e.stopPropagation()} onChange={() => toggle(f.path)} />
                    </td>
                    <td class="orph-file">
                      <span class="orph-name">{name}</span>
                      <span class="dim orph-folder"> — {folder}</span>
                    </td>
                    <td>{formatSize(f.size)}</td>
                    <td>{f.modified ? formatShortDateTime(f.modified) : ''}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </Dialog>
  );
}

export default LeftoverWindow;

import { useEffect, useRef, useState } from 'preact/hooks';
import { useDefaultButton, useEscapeKey, useFitWindowHeight } from '../components/hooks';
import { FileIcon } from '../components/icons';
import { closeThisWindow, setWindowTitle } from '../components/window';
import { fileKind } from '../format/filekind';
import { formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import { callCommand } from '../shell/page';
import type { DownloadDetail } from '../shell/types';

export default function CompleteWindow({ id }: { id: number }) {
  const [d, setD] = useState<DownloadDetail | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const openButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    setWindowTitle(translate('Download Complete'));
    invoke('get_download', { id }).then(setD, (err) => setFailed(errorText(err)));
  }, [id]);
  useEscapeKey(() => void closeThisWindow());
  useFitWindowHeight(root);

  const open = async (command: 'open_file' | 'open_folder', what: string) => {
    const ok = await callCommand(
      invoke(command, { id }).then(() => true),
      what,
    );
    if (ok) await closeThisWindow();
  };
  useDefaultButton(openButton, d ? () => void open('open_file', translate('Could not open the file')) : null);

  return (
    <div class="window complete-window" ref={root}>
      <div class="complete-body">
        {d ? <FileIcon kind={fileKind(d.fileName)} size={44} /> : <FileIcon kind="generic" size={44} />}
        <div class="complete-text">
          <h1 class="complete-title">{translate('Download complete')}</h1>
          {d && (
            <>
              <div class="dl-name selectable" title={d.savePath}>
                {d.fileName}
              </div>
              <div class="complete-meta dim">
                <span class="selectable">{d.saveDir}</span>
                {d.size != null && <span> · {formatSize(d.size)}</span>}
              </div>
            </>
          )}
          {failed && <div class="dim">{failed}</div>}
        </div>
      </div>
      <footer class="buttons">
        <button
          type="button"
          class="btn primary"
          ref={openButton}
          disabled={!d}
          onClick={() => void open('open_file', translate('Could not open the file'))}
        >
          {translate('Open')}
        </button>
        <button
          type="button"
          class="btn"
          disabled={!d}
          onClick={() => void open('open_folder', translate('Could not open the folder'))}
        >
          {translate('Open folder')}
        </button>
        <button type="button" class="btn" onClick={() => void closeThisWindow()}>
          {translate('Close')}
        </button>
      </footer>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { useEscapeKey, useFitWindowHeight } from '../components/hooks';
import { FileIcon, Icon } from '../components/icons';
import { closeThisWindow, setWindowTitle } from '../components/window';
import { fileKind } from '../format/filekind';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { callCommand } from '../shell/page';
import type { DownloadDetail } from '../shell/types';

export default function PlayReadyWindow({ id }: { id: number }) {
  const [d, setD] = useState<DownloadDetail | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const playButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    setWindowTitle(translate('Ready to play'));
    void callCommand(invoke('get_download', { id }), translate('This download is no longer in the list')).then(
      (got) => got && setD(got),
    );
  }, [id]);
  useEffect(() => playButton.current?.focus(), [d]);
  useEscapeKey(() => void closeThisWindow());
  useFitWindowHeight(root);

  return (
    <div class="window complete-window" ref={root}>
      <div class="complete-body">
        <FileIcon kind={fileKind(d?.fileName ?? '')} size={36} />
        <div class="complete-text">
          <div class="dl-name selectable" title={d?.fileName}>
            {d ? d.fileName : '…'}
          </div>
          <h1 class="complete-title">{translate('Ready to play')}</h1>
          <div class="complete-meta dim">{translate('The rest keeps downloading while it plays.')}</div>
        </div>
      </div>
      <footer class="buttons">
        <button type="button" class="btn" onClick={() => void closeThisWindow()}>
          {translate('Not now')}
        </button>
        <button
          type="button"
          class="btn primary"
          ref={playButton}
          disabled={!d}
          onClick={() => void callCommand(invoke('play_download', { id }), translate('Play'))}
        >
          <Icon name="play" size={14} /> {translate('Play')}
        </button>
      </footer>
    </div>
  );
}

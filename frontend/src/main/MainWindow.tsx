import { useEffect } from 'preact/hooks';
import { setWindowTitle } from '../components/window';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { callCommand, useEvent, useStore, windowStore } from '../shell/page';
import type { Countdown, ToastLevel } from '../shell/store';
import type { DownloadInfo, DownloadsDelta, QueueView } from '../shell/types';

// The main window's list, menus and toolbar come with the command layer's window; this view already
// feeds the window's store the way that window will.
export default function MainWindow() {
  useEffect(() => {
    setWindowTitle('Jorv');
    callCommand(invoke<DownloadInfo[]>('list_downloads'), translate('Could not load the downloads')).then((list) => {
      if (list) windowStore.getState().setDownloads(list);
    });
    callCommand(invoke<QueueView[]>('list_queues'), translate('Could not load the queues')).then((list) => {
      if (list) windowStore.getState().setQueues(list);
    });
  }, []);
  useEvent<DownloadsDelta>('downloads-changed', (delta) => windowStore.getState().applyChanges(delta));
  useEvent<QueueView[]>('queues-changed', (list) => windowStore.getState().setQueues(list));
  useEvent<{ level: ToastLevel; message: string }>('toast', (t) => windowStore.getState().toast(t.message, t.level));
  useEvent<Countdown>('when-done-countdown', (c) => windowStore.getState().setCountdown(c && c.action ? c : null));
  const count = useStore((s) => s.downloads.size);
  return (
    <div class="main-window">
      <p class="dim">{count === 1 ? translate('{n} download', { n: count }) : translate('{n} downloads', { n: count })}</p>
    </div>
  );
}

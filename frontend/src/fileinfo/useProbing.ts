// File Info's probes: of the offer when the window opens, of an edited address once the typing pauses, and
// again once yt-dlp is installed. Only the newest probe's answer counts.
import { useEffect, useRef } from 'preact/hooks';
import { useLatest } from '../components/latest';
import { setWindowTitle } from '../components/window';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import { callCommand, useEvent, windowStore } from '../shell/page';
import { needsProbe, sameAddress, type NewestProbe, type PendingDownload, type ProbeResult } from './model';
import type { FileInfoAction, FileInfoState } from './state';

/** `live` holds the newest state, which the answers read rather than that of the render that asked. */
export function useProbing(
  pendingId: number,
  state: FileInfoState,
  live: { current: FileInfoState },
  dispatch: (a: FileInfoAction) => void,
) {
  const { offer, address } = state;
  const probes = useLatest();
  const newest = useRef<NewestProbe | null>(null);

  const runProbe = async (call: () => Promise<ProbeResult>, keepNaming: () => boolean, asked: string) => {
    const mine: NewestProbe = { asked, answered: null };
    newest.current = mine;
    dispatch({ type: 'probing' });
    const settled = await probes.run(call);
    if (!settled) return;
    if ('value' in settled) {
      mine.answered = settled.value.url;
      dispatch({ type: 'probed', answer: settled.value, asked, keepNaming: keepNaming() });
    } else dispatch({ type: 'probeFailed', error: errorText(settled.error) });
  };

  // The offer's own address is probed as the offer, with what the browser sent along; any other as typed.
  const probeTypedAddress = (o: PendingDownload) => {
    const asked = live.current.address;
    if (sameAddress(asked, o.url))
      return runProbe(
        () => invoke('probe_pending', { id: pendingId }),
        () => live.current.nameTouched,
        asked,
      );
    return runProbe(
      () =>
        invoke('probe_url', {
          req: { url: asked.trim(), referer: o.referer, kind: o.kind === 'site' ? 'site' : null },
        }),
      () => live.current.nameTouched,
      asked,
    );
  };

  useEffect(() => {
    setWindowTitle(translate('Download File Info'));
    callCommand(invoke('list_queues')).then((list) => {
      if (list) windowStore.getState().setQueues(list);
    });
    callCommand(invoke('get_pending', { id: pendingId }), translate('This download is no longer available')).then(
      (o) => {
        if (!o) {
          dispatch({ type: 'offerGone' });
          return;
        }
        dispatch({ type: 'offer', offer: o });
        void runProbe(
          () => invoke('probe_pending', { id: pendingId }),
          () => false,
          o.url,
        );
      },
    );
  }, [pendingId]);

  // Editing the address probes it again once the typing has paused.
  useEffect(() => {
    const o = offer;
    if (!o) return;
    const timer = setTimeout(() => {
      if (needsProbe(live.current.address, newest.current)) void probeTypedAddress(o);
    }, 700);
    return () => clearTimeout(timer);
  }, [address, offer]);

  useEvent('tool-progress', (p) => {
    if (p && typeof p === 'object') dispatch({ type: 'toolProgress', progress: p });
  });

  const installTool = async () => {
    dispatch({ type: 'installing' });
    try {
      await invoke('install_tool');
    } catch (failure) {
      dispatch({ type: 'installed', error: errorText(failure) });
      return;
    }
    dispatch({ type: 'installed', error: null });
    const o = live.current.offer;
    if (!o) return;
    const text = live.current.address;
    if (text === o.url || text === live.current.probedAddress)
      void runProbe(
        () => invoke('probe_pending', { id: pendingId }),
        () => live.current.nameTouched,
        text,
      );
    else void probeTypedAddress(o);
  };

  return installTool;
}

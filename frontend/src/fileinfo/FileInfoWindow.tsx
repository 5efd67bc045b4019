import { useReducer, useRef } from 'preact/hooks';
import { Checkbox } from '../components/controls';
import { useDefaultButton, useEscapeKey, useFitWindowHeight } from '../components/hooks';
import { openPopupUnder, type MenuItem } from '../components/menu';
import { chooseSavePath, closeThisWindow } from '../components/window';
import { fileExtension, isMedia } from '../format/filekind';
import { builtinName } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { callCommand, patchUi, readUi, saveSettingsPatch, useSettings, useStore } from '../shell/page';
import {
  AUDIO_ONLY,
  buildAddRequest,
  canDownload,
  folderForCategory,
  isBlocked,
  isDuplicate,
  shownSize,
  sitePageWithoutMedia,
} from './model';
import { FileMessages } from './messages';
import { FileFields, FileFooter, FileHead } from './sections';
import { fileInfoReducer, initialFileInfo, shownFields } from './state';
import { useProbing } from './useProbing';
import './fileinfo.css';

export default function FileInfoWindow({ pendingId }: { pendingId: number }) {
  const settings = useSettings();
  const queues = useStore((s) => s.queues);
  const root = useRef<HTMLDivElement>(null);
  const downloadButton = useRef<HTMLButtonElement>(null);
  const laterButton = useRef<HTMLButtonElement>(null);

  const [state, dispatch] = useReducer(fileInfoReducer, null, () =>
    initialFileInfo(readUi('playWhileDownloading', false) === true),
  );
  const { offer, probe, checking, address, category, path, rememberFolder, playWhile, note } = state;
  const { variant, audioTrack, audioOnly, duplicateAction, adding } = state;

  // What async answers read: the newest state, not that of the render that started them.
  const live = useRef(state);
  live.current = state;
  const confirming = useRef(false);

  useFitWindowHeight(root);

  const installTool = useProbing(pendingId, state, live, dispatch);

  const media = probe?.media ?? null;
  const siteMedia = media?.kind === 'site' ? media : null;
  const duplicate = isDuplicate(probe);
  const blocked = isBlocked(probe);
  const noMedia = sitePageWithoutMedia(probe);
  const { folder, name } = shownFields(state);
  const offersPlay = !!media || isMedia(name);
  const size = shownSize(offer, probe, { audioOnly, variant });
  const typeName = fileExtension(name) || fileExtension(probe?.fileName ?? '');
  const enabled = canDownload(offer, probe, address, checking, adding);
  const laterEnabled = !!offer && !adding && !blocked && !noMedia;
  const categories = Array.isArray(settings?.categories) ? settings!.categories : [];
  const categoryName = (() => {
    const c = categories.find((cat) => cat.id === category);
    return c ? builtinName(c.name) : category;
  })();

  const close = () => void closeThisWindow();

  const cancel = async () => {
    if (confirming.current) return;
    await callCommand(invoke('cancel_pending', { id: pendingId }));
    close();
  };
  useEscapeKey(() => void cancel());
  // Enter in a field is the default button's: Download, once it can.
  useDefaultButton(
    downloadButton,
    enabled
      ? () => {
          if (downloadButton.current && !downloadButton.current.disabled) downloadButton.current.click();
        }
      : null,
  );

  const confirm = async (startNow: boolean, queueId: string | null) => {
    const o = live.current.offer;
    if (!o || confirming.current) return;
    confirming.current = true;
    dispatch({ type: 'set', patch: { adding: true } });
    const req = buildAddRequest(
      o,
      probe,
      {
        address,
        path,
        category,
        note,
        variant,
        audioTrack,
        audioOnly,
        duplicateAction,
        playWhileDownloading: playWhile,
        rememberFolder,
      },
      startNow,
      queueId,
      offersPlay,
    );
    const id = await callCommand(
      invoke('confirm_pending', { id: pendingId, req }),
      translate('Could not add the download'),
    );
    confirming.current = false;
    dispatch({ type: 'set', patch: { adding: false } });
    if (id !== undefined) close();
  };

  const later = () => {
    if (!laterButton.current || !laterEnabled) return;
    const items: MenuItem[] = [
      ...queues.map((q) => ({
        label: translate('Add to “{name}”', { name: builtinName(q.name) }),
        onClick: () => void confirm(false, q.id),
      })),
      { separator: true },
      { label: translate("Don't add to a queue"), onClick: () => void confirm(false, null) },
    ];
    openPopupUnder(laterButton.current, items);
  };

  const chooseCategory = (id: string) => dispatch({ type: 'category', id, folder: folderForCategory(settings, id) });

  const chooseQuality = (value: string) => dispatch({ type: 'quality', value });

  const browse = async () => {
    const chosen = await chooseSavePath({ title: translate('Save as'), defaultPath: path || undefined }).catch(
      () => null,
    );
    if (chosen) dispatch({ type: 'path', path: chosen });
  };

  const addAllPhotos = async () => {
    if (!probe?.photos) return;
    const id = await callCommand(
      invoke('new_pending_links', { urls: probe.photos, source: 'browser' }),
      translate('Could not add the download'),
    );
    if (id !== undefined) await cancel();
  };

  const stopClipboard = async () => {
    if (await saveSettingsPatch({ monitorClipboard: false })) await cancel();
  };

  const qualityValue = audioOnly ? AUDIO_ONLY : (variant ?? '');
  const shared = { state, media, siteMedia, dispatch };

  return (
    <div class="window fileinfo-window" ref={root}>
      <FileHead {...shared} name={name} size={size} typeName={typeName} />
      <FileFields
        {...shared}
        folder={folder}
        categories={categories}
        qualityValue={qualityValue}
        browse={browse}
        chooseCategory={chooseCategory}
        chooseQuality={chooseQuality}
      />

      {offersPlay && (
        <Checkbox
          label={translate('Play while downloading')}
          checked={playWhile}
          onChange={(v) => {
            dispatch({ type: 'set', patch: { playWhile: v } });
            patchUi({ playWhileDownloading: v });
          }}
        />
      )}

      <FileMessages
        {...shared}
        duplicate={duplicate}
        noMedia={noMedia}
        installTool={installTool}
        addAllPhotos={addAllPhotos}
        stopClipboard={stopClipboard}
      />
      <FileFooter
        categoryName={categoryName}
        rememberFolder={rememberFolder}
        laterEnabled={laterEnabled}
        enabled={enabled}
        laterButton={laterButton}
        downloadButton={downloadButton}
        dispatch={dispatch}
        cancel={cancel}
        later={later}
        confirm={confirm}
      />
    </div>
  );
}

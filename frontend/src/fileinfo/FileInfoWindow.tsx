import { Fragment, type JSX } from 'preact';
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { Banner, Checkbox, ProgressBar, Radio, Spinner } from '../components/controls';
import { useEscapeKey, useFitWindowHeight } from '../components/hooks';
import { useLatest } from '../components/latest';
import { FileIcon, Glyph, Icon } from '../components/icons';
import { openPopupUnder, type MenuItem } from '../components/menu';
import { chooseSavePath, closeThisWindow, setWindowTitle } from '../components/window';
import { fileExtension, fileKind, isAddress, isMedia, joinPath, splitPath } from '../format/filekind';
import { builtinName, formatDuration, formatMediaLength, formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import { bootInfo, invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import {
  callCommand,
  patchUi,
  readUi,
  saveSettingsPatch,
  useEvent,
  useSettings,
  useStore,
  windowStore,
} from '../shell/page';
import {
  AUDIO_ONLY,
  buildAddRequest,
  canDownload,
  folderForCategory,
  isBlocked,
  isDuplicate,
  shownSize,
  siteName,
  sitePageWithoutMedia,
  type DuplicateChoice,
  type PendingDownload,
  type ProbeResult,
} from './model';
import { fileInfoReducer, initialFileInfo } from './state';
import './fileinfo.css';

function ffmpegCommand(): string {
  const p = bootInfo().platform.toLowerCase();
  if (p.includes('mac')) return 'brew install ffmpeg';
  if (p.includes('win')) return 'winget install ffmpeg';
  return 'sudo apt install ffmpeg';
}

export default function FileInfoWindow({ pendingId }: { pendingId: number }) {
  const settings = useSettings();
  const queues = useStore((s) => s.queues);
  const root = useRef<HTMLDivElement>(null);
  const downloadButton = useRef<HTMLButtonElement>(null);
  const laterButton = useRef<HTMLButtonElement>(null);

  const [state, dispatch] = useReducer(fileInfoReducer, null, () =>
    initialFileInfo(readUi<boolean>('playWhileDownloading', false) === true),
  );
  const { offer, probe, checking, error, address, category, path, rememberFolder, playWhile, note } = state;
  const { variant, audioTrack, audioOnly, duplicateAction, adding, installing, toolProgress, toolError } = state;

  // What async answers read: the newest state, not that of the render that started them.
  const live = useRef(state);
  live.current = state;
  const confirming = useRef(false);
  const probes = useLatest();

  useFitWindowHeight(root);

  const runProbe = async (call: () => Promise<ProbeResult>, keepNaming: () => boolean, asked: string) => {
    dispatch({ type: 'probing' });
    const settled = await probes.run(call);
    if (!settled) return;
    if ('value' in settled) dispatch({ type: 'probed', answer: settled.value, asked, keepNaming: keepNaming() });
    else dispatch({ type: 'probeFailed', error: errorText(settled.error) });
  };

  const probeTypedAddress = (o: PendingDownload) => {
    const asked = live.current.address;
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
      const text = live.current.address;
      if (text === o.url || text === live.current.probedAddress || !isAddress(text)) return;
      void probeTypedAddress(o);
    }, 700);
    return () => clearTimeout(timer);
  }, [address, offer]);

  useEvent('tool-progress', (p) => {
    if (p && typeof p === 'object') dispatch({ type: 'toolProgress', progress: p });
  });

  const media = probe?.media ?? null;
  const siteMedia = media?.kind === 'site' ? media : null;
  const duplicate = isDuplicate(probe);
  const blocked = isBlocked(probe);
  const noMedia = sitePageWithoutMedia(probe);
  const { folder, name } = splitPath(path);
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

  // Download takes the focus at start and whenever it becomes usable while nothing else holds it.
  useEffect(() => {
    const active = document.activeElement;
    if (enabled && (!active || active === document.body)) downloadButton.current?.focus();
  }, [enabled]);

  const close = () => void closeThisWindow();

  const cancel = async () => {
    if (confirming.current) return;
    await callCommand(invoke('cancel_pending', { id: pendingId }));
    close();
  };
  useEscapeKey(() => void cancel());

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

  const head = siteMedia ? (
    <div class="fi-thumb">
      {/* Pictures from the web are never loaded into the program's pages: the video icon stands in. */}
      <FileIcon kind="video" size={32} />
      {siteMedia.duration != null && <span class="fi-duration">{formatMediaLength(siteMedia.duration)}</span>}
    </div>
  ) : (
    <FileIcon kind={fileKind(name)} size={36} />
  );

  const facts = (() => {
    if (checking)
      return (
        <>
          <Spinner size={12} /> <span>{translate('Checking address…')}</span>
        </>
      );
    const parts: JSX.Element[] = [];
    if (siteMedia) {
      const site = siteMedia.site;
      if (site?.site) parts.push(<span>{siteName(site.site)}</span>);
      if (site?.uploader) parts.push(<span>{site.uploader}</span>);
      if (size != null) parts.push(<span>~{formatSize(size)}</span>);
      if (typeName) parts.push(<span>{typeName.toUpperCase()}</span>);
    } else {
      if (size != null) parts.push(<span>{formatSize(size)}</span>);
      else if (media?.duration != null) parts.push(<span>{formatDuration(media.duration)}</span>);
      if (typeName) parts.push(<span title={probe?.mime ?? undefined}>{typeName.toUpperCase()}</span>);
      if (probe && probe.kind !== 'site')
        parts.push(
          probe.resumable ? (
            <span class="fi-ok">{translate('Resumable')}</span>
          ) : (
            <span class="fi-warn">{translate("Can't resume")}</span>
          ),
        );
    }
    return parts.map((p, i) => (
      <Fragment key={i}>
        {i > 0 && <span class="dim">·</span>}
        {p}
      </Fragment>
    ));
  })();

  const qualityValue = audioOnly ? AUDIO_ONLY : (variant ?? '');
  const audioSize = siteMedia?.audio[0]?.size;

  return (
    <div class="window fileinfo-window" ref={root}>
      <div class="fi-head">
        {head}
        <div class="fi-names">
          <input
            class="fi-name"
            type="text"
            aria-label={translate('File name')}
            placeholder={checking ? translate('Checking…') : translate('file name')}
            value={name}
            onInput={(e) => {
              dispatch({ type: 'path', path: joinPath(folder, (e.currentTarget as HTMLInputElement).value) });
            }}
          />
          <div class="fi-facts">
            {facts}
            {offer?.hasCookies && (
              <span class="fi-lock" title={translate('Browser cookies will be sent')}>
                <Glyph name="lock" size={13} />
              </span>
            )}
          </div>
        </div>
      </div>

      <div class="fi-grid">
        <label for="fi-folder">{translate('Save to')}</label>
        <div class="fi-line">
          <input
            id="fi-folder"
            type="text"
            value={folder}
            onInput={(e) => {
              dispatch({ type: 'path', path: joinPath((e.currentTarget as HTMLInputElement).value, name) });
            }}
          />
          <button
            type="button"
            class="btn icon-btn"
            title={translate('Choose…')}
            aria-label={translate('Choose…')}
            onClick={browse}
          >
            <Icon name="folder" size={16} tint="blue" />
          </button>
          <select
            title={translate('Category')}
            aria-label={translate('Category')}
            value={category}
            onChange={(e) => chooseCategory((e.currentTarget as HTMLSelectElement).value)}
          >
            {categories.map((c) => (
              <option key={c.id} value={c.id}>
                {builtinName(c.name)}
              </option>
            ))}
            {!categories.some((c) => c.id === category) && <option value={category}>{category}</option>}
          </select>
        </div>

        {media && (
          <>
            <label for="fi-quality">{translate('Quality')}</label>
            <div class="fi-line">
              <select
                id="fi-quality"
                value={qualityValue}
                onChange={(e) => chooseQuality((e.currentTarget as HTMLSelectElement).value)}
              >
                {media.variants.map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.size != null ? `${v.label} · ~${formatSize(v.size)}` : v.label}
                  </option>
                ))}
                {media.audio.length > 0 && (
                  <option value={AUDIO_ONLY}>
                    {siteMedia && audioSize != null
                      ? `${translate('Audio only (.m4a)')} · ~${formatSize(audioSize)}`
                      : translate('Audio only (.m4a)')}
                  </option>
                )}
              </select>
              {(media.kind === 'hls' || media.kind === 'dash') && media.audio.length > 0 && (
                <select
                  title={translate('Audio')}
                  aria-label={translate('Audio')}
                  value={audioTrack ?? ''}
                  onChange={(e) =>
                    dispatch({ type: 'set', patch: { audioTrack: (e.currentTarget as HTMLSelectElement).value } })
                  }
                >
                  {media.audio.map((a) => (
                    <option key={a.id} value={a.id}>
                      {a.label}
                    </option>
                  ))}
                </select>
              )}
            </div>
          </>
        )}

        <label for="fi-address">{translate('Address')}</label>
        <input
          id="fi-address"
          type="text"
          spellcheck={false}
          value={address}
          onInput={(e) => dispatch({ type: 'set', patch: { address: (e.currentTarget as HTMLInputElement).value } })}
        />
        <label for="fi-note">{translate('Note')}</label>
        <input
          id="fi-note"
          type="text"
          placeholder={translate('optional')}
          value={note}
          onInput={(e) => dispatch({ type: 'set', patch: { note: (e.currentTarget as HTMLInputElement).value } })}
        />
      </div>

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

      <div class="fi-messages">
        {media?.encrypted && <Banner level="error">{translate("Encrypted (DRM) stream — can't be saved.")}</Banner>}
        {media?.live && !media.encrypted && (
          <Banner level="error">{translate("Live stream — can't be saved yet.")}</Banner>
        )}
        {probe?.needsTool === 'yt-dlp' && !checking && (
          <div class="fi-tool">
            <strong>{translate('Jorv needs yt-dlp for videos from websites')}</strong>
            <p class="dim">
              {translate(
                'yt-dlp is a free, open-source video downloader that knows YouTube and over a thousand other sites. Jorv downloads it once from its official releases (about 35 MB) and keeps it up to date.',
              )}
            </p>
            {installing ? (
              <>
                <ProgressBar
                  value={
                    toolProgress?.total ? Math.min(100, (toolProgress.downloaded / toolProgress.total) * 100) : null
                  }
                />
                <span class="dim">
                  {toolProgress?.total
                    ? translate('Installing yt-dlp… {done} of {total}', {
                        done: formatSize(toolProgress.downloaded),
                        total: formatSize(toolProgress.total),
                      })
                    : translate('Installing yt-dlp…')}
                </span>
              </>
            ) : (
              <button type="button" class="btn primary" onClick={() => void installTool()}>
                {translate('Install yt-dlp')}
              </button>
            )}
            {toolError && <span class="err">{toolError}</span>}
          </div>
        )}
        {siteMedia?.site?.needsFfmpeg && (
          <Banner level="warn">
            {translate(
              'Higher qualities need ffmpeg to join their video and sound. Install it ({command}) and open this window again.',
              { command: ffmpegCommand() },
            )}
          </Banner>
        )}
        {error && <Banner level="error">{error}</Banner>}
        {probe?.warning && <Banner level={noMedia ? 'error' : 'warn'}>{probe.warning}</Banner>}
        {duplicate && (
          <Banner level="warn">
            <div>{probe!.duplicateOf != null ? translate('Already in the list.') : translate('File exists.')}</div>
            <div class="fi-dup" role="radiogroup">
              <Radio
                name="fi-dup"
                label={translate('New name')}
                value="rename"
                current={duplicateAction}
                onChange={(v: DuplicateChoice) => dispatch({ type: 'set', patch: { duplicateAction: v } })}
              />
              <Radio
                name="fi-dup"
                label={translate('Overwrite')}
                value="overwrite"
                current={duplicateAction}
                onChange={(v: DuplicateChoice) => dispatch({ type: 'set', patch: { duplicateAction: v } })}
              />
              {probe!.duplicateOf != null && (
                <Radio
                  name="fi-dup"
                  label={translate('Resume existing')}
                  value="resume"
                  current={duplicateAction}
                  onChange={(v: DuplicateChoice) => dispatch({ type: 'set', patch: { duplicateAction: v } })}
                />
              )}
            </div>
          </Banner>
        )}
        {probe?.photos && probe.photos.length > 1 && (
          <div class="fi-note-line">
            <span>{translate('This post has {count} photos.', { count: probe.photos.length })}</span>
            <button type="button" class="link" disabled={adding} onClick={() => void addAllPhotos()}>
              {translate('Add all {count}', { count: probe.photos.length })}
            </button>
          </div>
        )}
        {offer?.source === 'clipboard' && (
          <div class="fi-note-line dim">
            <span>{translate('Jorv picked this link up from the clipboard.')}</span>
            <button type="button" class="link" onClick={() => void stopClipboard()}>
              {translate('Stop grabbing copied links')}
            </button>
          </div>
        )}
      </div>

      <div class="fi-footer">
        <Checkbox
          label={translate('Remember folder for {name}', { name: categoryName })}
          checked={rememberFolder}
          onChange={(v) => dispatch({ type: 'set', patch: { rememberFolder: v } })}
        />
        <span class="fi-spacer" />
        <button type="button" class="btn" onClick={() => void cancel()}>
          {translate('Cancel')}
        </button>
        <button
          type="button"
          class="btn"
          ref={laterButton}
          disabled={!laterEnabled}
          aria-haspopup="menu"
          onClick={later}
        >
          {translate('Later')} <Glyph name="chevronDown" size={12} />
        </button>
        <button
          type="button"
          class="btn primary"
          ref={downloadButton}
          disabled={!enabled}
          onClick={() => void confirm(true, null)}
        >
          {translate('Download')}
        </button>
      </div>
    </div>
  );
}

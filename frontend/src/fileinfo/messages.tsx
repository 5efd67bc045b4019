// The messages under File Info's fields: what stops the download, what it needs, and what else it offers.
import { Banner, ProgressBar, Radio } from '../components/controls';
import { formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import { bootInfo } from '../shell/bridge';
import { warningText } from '../shell/failures';
import type { DuplicateChoice } from './model';
import type { Shared } from './sections';
import type { FileInfoState } from './state';

function ffmpegCommand(): string {
  const p = bootInfo().platform.toLowerCase();
  if (p.includes('mac')) return 'brew install ffmpeg';
  if (p.includes('win')) return 'winget install ffmpeg';
  return 'sudo apt install ffmpeg';
}

interface ToolOfferProps {
  state: Pick<FileInfoState, 'installing' | 'toolProgress' | 'toolError'>;
  installTool: () => void;
}

/** The offer to install yt-dlp, and its progress while it installs. */
function ToolOffer({ state, installTool }: ToolOfferProps) {
  const { installing, toolProgress, toolError } = state;
  return (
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
            value={toolProgress?.total ? Math.min(100, (toolProgress.downloaded / toolProgress.total) * 100) : null}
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
  );
}

interface MessagesProps extends Shared {
  duplicate: boolean;
  noMedia: boolean;
  installTool: () => void;
  addAllPhotos: () => void;
  stopClipboard: () => void;
}

/** Why the file cannot be saved, what it needs, and what else the offer brings. */
export function FileMessages(p: MessagesProps) {
  const { media, siteMedia, duplicate, noMedia, dispatch } = p;
  const { offer, probe, checking, error, duplicateAction, adding } = p.state;
  const installTool = p.installTool;
  const addAllPhotos = p.addAllPhotos;
  const stopClipboard = p.stopClipboard;
  return (
    <div class="fi-messages">
      {media?.encrypted && <Banner level="error">{translate("Encrypted (DRM) stream — can't be saved.")}</Banner>}
      {media?.live && !media.encrypted && (
        <Banner level="error">{translate("Live stream — can't be saved yet.")}</Banner>
      )}
      {probe?.needsTool === 'yt-dlp' && !checking && <ToolOffer state={p.state} installTool={installTool} />}
      {siteMedia?.site?.needsFfmpeg && (
        <Banner level="warn">
          {translate(
            'Higher qualities need ffmpeg to join their video and sound. Install it ({command}) and open this window again.',
            { command: ffmpegCommand() },
          )}
        </Banner>
      )}
      {error && <Banner level="error">{error}</Banner>}
      {probe?.warning && <Banner level={noMedia ? 'error' : 'warn'}>{warningText(probe)}</Banner>}
      {duplicate && (
        <Banner level="warn">
          <div>{probe!.duplicateOf != null ? translate('Already in the list.') : translate('File exists.')}</div>
          <div class="fi-dup" role="radiogroup">
            <Radio
              name="fi-dup"
              label={probe!.freeName ? translate('New name: {name}', { name: probe!.freeName }) : translate('New name')}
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
  );
}

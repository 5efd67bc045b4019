// File Info's sections: the file's name and facts, the fields that say where and what to save, and the
// buttons. The messages between them are in messages.tsx.
import { Fragment, type JSX, type Ref } from 'preact';
import { Checkbox, Spinner } from '../components/controls';
import { FileIcon, Glyph, Icon } from '../components/icons';
import { fileKind } from '../format/filekind';
import { builtinName, formatDuration, formatMediaLength, formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import type { Category } from '../shell/contract.gen';
import { AUDIO_ONLY, resumability, siteName, type MediaInfo } from './model';
import type { FileInfoAction, FileInfoState } from './state';

type Dispatch = (action: FileInfoAction) => void;

/** What every section is given: the state, the stream the probe found (if any), and the way to change it. */
export interface Shared {
  state: FileInfoState;
  media: MediaInfo | null;
  siteMedia: MediaInfo | null;
  dispatch: Dispatch;
}

interface HeadProps extends Shared {
  name: string;
  size: number | null;
  typeName: string;
}

/** The file's picture, its name to edit, and what the probe found: size, type, whether it resumes. */
export function FileHead({ state, media, siteMedia, name, size, typeName, dispatch }: HeadProps) {
  const { offer, probe, checking } = state;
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
      const resumes = resumability(probe);
      if (resumes != null)
        parts.push(
          resumes ? (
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

  return (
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
            dispatch({ type: 'typed', field: 'name', text: (e.currentTarget as HTMLInputElement).value });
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
  );
}

interface FieldsProps extends Shared {
  folder: string;
  categories: readonly Category[];
  qualityValue: string;
  browse: () => void;
  chooseCategory: (id: string) => void;
  chooseQuality: (value: string) => void;
}

/** Where the file goes and in which category, the quality of a stream, the address and a note. */
export function FileFields(p: FieldsProps) {
  const { folder, categories, media, siteMedia, qualityValue, dispatch, browse, chooseCategory, chooseQuality } = p;
  const { category, audioTrack, address, note } = p.state;
  const audioSize = siteMedia?.audio[0]?.size;
  return (
    <div class="fi-grid">
      <label for="fi-folder">{translate('Save to')}</label>
      <div class="fi-line">
        <input
          id="fi-folder"
          type="text"
          value={folder}
          onInput={(e) => {
            dispatch({ type: 'typed', field: 'folder', text: (e.currentTarget as HTMLInputElement).value });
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
  );
}

interface FooterProps {
  categoryName: string;
  rememberFolder: boolean;
  laterEnabled: boolean;
  enabled: boolean;
  laterButton: Ref<HTMLButtonElement>;
  downloadButton: Ref<HTMLButtonElement>;
  dispatch: Dispatch;
  cancel: () => void;
  later: () => void;
  confirm: (startNow: boolean, queueId: string | null) => void;
}

export function FileFooter(p: FooterProps) {
  const { categoryName, rememberFolder, laterEnabled, enabled, laterButton, downloadButton, dispatch } = p;
  const { cancel, later, confirm } = p;
  return (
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
      <button type="button" class="btn" ref={laterButton} disabled={!laterEnabled} aria-haspopup="menu" onClick={later}>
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
  );
}

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { NumberInput, PathInput, PrefsRow, PrefsSection, PrefsUnit, Spinner, DEFAULT_CAPTURE_TYPES } from '../components/controls';
import { Icon } from '../components/icons';
import { openExternal } from '../components/window';
import { builtinName, formatSize } from '../format/format';
import { LANGUAGES, markText, translate } from '../i18n/i18n';
import { bootInfo, invoke } from '../shell/bridge';
import { callCommand, useEvent, useStore, windowStore } from '../shell/page';
import { isMac } from '../shell/platform';
import { THEMES, themeById } from '../theme/themes';
import { ListField, Select, SwitchRow, TextField } from './fields';
import { categoryDetail, categoryFolder, extensionEntry, LINES, lowerEntry, timeId, type Category, type PageId, type ToolStatus } from './model';
import type { EditProps } from './OptionsDialog';
import { ConnectionPage, SpeedPage, LoginsPage, SoundsPage, AntivirusPage, BrowserPage } from './pages2';

/** The maker's pages; only ever handed to the system's browser. */
export const SITE = 'https://jorv.app';

export function PageBody(props: EditProps & { page: PageId }) {
  switch (props.page) {
    case 'general':
      return <GeneralPage {...props} />;
    case 'themes':
      return <AppearancePage {...props} />;
    case 'filetypes':
      return <FileTypesPage {...props} />;
    case 'saveto':
      return <SaveToPage {...props} />;
    case 'downloads':
      return <DownloadsPage {...props} />;
    case 'connection':
      return <ConnectionPage {...props} />;
    case 'speed':
      return <SpeedPage {...props} />;
    case 'logins':
      return <LoginsPage {...props} />;
    case 'sounds':
      return <SoundsPage {...props} />;
    case 'antivirus':
      return <AntivirusPage {...props} />;
    case 'browser':
      return <BrowserPage />;
  }
}

function osName(): string {
  if (isMac()) return 'macOS';
  return /win/i.test(bootInfo().platform) ? 'Windows' : 'Linux';
}

function GeneralPage({ s, set }: EditProps) {
  const sw = (label: string, key: 'startMinimized' | 'checkForUpdates' | 'monitorClipboard' | 'keepAwake' | 'notifications' | 'showFileInfoDialog' | 'showProgressDialog' | 'showCompleteDialog' | 'confirmDelete') => (
    <SwitchRow label={label} on={s[key]} onChange={(v) => set(key, v)} />
  );
  return (
    <>
      <PrefsSection title={translate('Startup')}>
        {sw(translate('Start minimized to the tray'), 'startMinimized')}
        {sw(translate('Check for updates automatically'), 'checkForUpdates')}
      </PrefsSection>
      <PrefsSection title={translate('Monitoring')}>
        {sw(translate('Grab download links copied to the clipboard'), 'monitorClipboard')}
        {sw(translate('Keep the computer awake while downloading'), 'keepAwake')}
        {sw(translate('Show system notifications'), 'notifications')}
      </PrefsSection>
      <PrefsSection title={translate('Dialogs')}>
        {sw(translate('Show "Download File Info" before a download starts'), 'showFileInfoDialog')}
        {sw(translate('Show the progress window when a download starts'), 'showProgressDialog')}
        {sw(translate('Show "Download complete" when a download finishes'), 'showCompleteDialog')}
        {sw(translate('Ask before deleting downloads'), 'confirmDelete')}
        <PrefsRow label={translate('Double-click on a finished download')} hint={translate('Unfinished downloads always open their progress window.')}>
          <Select
            label={translate('Double-click on a finished download')}
            value={s.doubleClickAction}
            options={[
              ['open', translate('Opens the file')],
              ['properties', translate('Shows its properties')],
            ]}
            onChange={(v) => set('doubleClickAction', v)}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Language')}>
        <PrefsRow label={translate('Language')}>
          <Select
            label={translate('Language')}
            value={s.language}
            options={[['system', translate('Same as the system')], ...LANGUAGES.map((l) => [l.code, l.name] as const)]}
            onChange={(v) => set('language', v)}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Privacy')}>
        <SwitchRow
          label={translate('Send anonymous usage statistics')}
          hint={
            <>
              {translate(
                'Sends the version of Jorv and {os}, how many downloads finished or failed and why, and anonymous crash reports. Never addresses or file names.',
                { os: osName() },
              )}{' '}
              <button type="button" class="link" onClick={() => void openExternal(`${SITE}/privacy`).catch(() => {})}>
                {translate("What's sent")}
              </button>
            </>
          }
          on={s.usageStats}
          onChange={(v) => {
            set('usageStats', v);
            set('ui', { ...s.ui, statsPrompt: v ? 'on' : 'off' });
          }}
        />
      </PrefsSection>
    </>
  );
}

function ThemeCard({ id, chosen }: { id: string; chosen: boolean }) {
  const drawing = (themeId: string) => {
    const [frame, panel, accent, textColour] = themeById(themeId).swatch;
    return (
      <svg class="opt-theme-drawing" viewBox="0 0 60 40" aria-hidden="true">
        <rect x="0.5" y="0.5" width="59" height="39" rx="4" fill={frame} stroke="var(--border-strong)" />
        <rect x="4" y="8" width="14" height="28" rx="2" fill={panel} opacity="0.6" />
        <rect x="21" y="8" width="35" height="28" rx="2" fill={panel} />
        <rect x="24" y="12" width="22" height="3" rx="1.5" fill={textColour} opacity="0.8" />
        <rect x="24" y="18" width="28" height="3" rx="1.5" fill={accent} />
        <rect x="24" y="24" width="18" height="3" rx="1.5" fill={textColour} opacity="0.5" />
        <circle cx="5" cy="4" r="1.5" fill={accent} />
      </svg>
    );
  };
  return (
    <>
      {id === 'system' ? (
        <span class="opt-theme-pair">
          {drawing('light')}
          {drawing('dark')}
        </span>
      ) : (
        drawing(id)
      )}
      <span class="opt-theme-name">
        {chosen && <Icon name="done" size={14} tint="blue" />}
        {translate(themeById(id).name)}
      </span>
    </>
  );
}

function AppearancePage({ s, set }: EditProps) {
  const grid = useRef<HTMLDivElement>(null);
  const ids = THEMES.map((t) => t.id);
  const current = Math.max(0, ids.indexOf(s.theme));
  const move = (e: KeyboardEvent) => {
    const step: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 3, ArrowUp: -3 };
    let next: number;
    if (e.key in step) next = Math.min(ids.length - 1, Math.max(0, current + step[e.key]));
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = ids.length - 1;
    else return;
    e.preventDefault();
    set('theme', ids[next]);
    requestAnimationFrame(() => grid.current?.querySelectorAll<HTMLElement>('[role="radio"]')[next]?.focus());
  };
  return (
    <>
      <PrefsSection title={translate('Theme')}>
        <div class="opt-themes" role="radiogroup" aria-label={translate('Theme')} ref={grid} onKeyDown={move}>
          {ids.map((id, i) => (
            <button
              type="button"
              key={id}
              role="radio"
              aria-checked={i === current}
              tabIndex={i === current ? 0 : -1}
              class={`opt-theme${i === current ? ' chosen' : ''}`}
              onClick={() => set('theme', id)}
            >
              <ThemeCard id={id} chosen={i === current} />
            </button>
          ))}
        </div>
      </PrefsSection>
      <PrefsSection title={translate('Toolbar')}>
        <PrefsRow label={translate('Toolbar buttons')}>
          <Select
            label={translate('Toolbar buttons')}
            value={s.toolbarStyle}
            options={[
              ['large', translate('Large icons with labels')],
              ['small', translate('Small icons')],
              ['text', translate('Text only')],
            ]}
            onChange={(v) => set('toolbarStyle', v)}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

function FileTypesPage({ s, set }: EditProps) {
  return (
    <>
      <PrefsSection title={translate('Browser downloads')}>
        <SwitchRow label={translate('Take over downloads from the browser')} on={s.captureEnabled} onChange={(v) => set('captureEnabled', v)} />
        <PrefsRow label={translate('Skip Jorv while holding')} hint={translate('The browser downloads the file itself.')}>
          <Select
            label={translate('Skip Jorv while holding')}
            value={s.skipKey}
            options={[
              ['alt', translate('Alt / Option')],
              ['ctrl', translate('Ctrl')],
              ['shift', translate('Shift')],
              ['none', translate('(none)')],
            ]}
            onChange={(v) => set('skipKey', v)}
          />
        </PrefsRow>
        <PrefsRow label={translate('Force Jorv with')} hint={translate('Jorv takes the download whatever its type.')}>
          <Select
            label={translate('Force Jorv with')}
            value={s.forceKey}
            options={[
              ['ctrl+alt', translate('Ctrl+Alt')],
              ['insert', translate('Insert')],
              ['none', translate('(none)')],
            ]}
            onChange={(v) => set('forceKey', v)}
          />
        </PrefsRow>
        <PrefsRow label={translate('Ignore files smaller than')}>
          <PrefsUnit value={<NumberInput value={s.captureMinSizeKb} min={0} max={10000000} width={84} onChange={(v) => set('captureMinSizeKb', v)} />} unit={translate('KB')} />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection
        title={translate('Jorv takes over downloads of these file types')}
        footer={
          <>
            {translate('Extensions without dots, separated by spaces.')}{' '}
            <button type="button" class="link" onClick={() => set('captureExtensions', [...DEFAULT_CAPTURE_TYPES])}>
              {translate('Restore the default list')}
            </button>
          </>
        }
      >
        <div class="opt-pad">
          <ListField label={translate('Jorv takes over downloads of these file types')} rows={4} value={s.captureExtensions} entry={extensionEntry} onChange={(v) => set('captureExtensions', v)} />
        </div>
      </PrefsSection>
      <PrefsSection title={translate('Never take over downloads from these sites')} footer={translate('One site per line. Wildcards (*) are allowed.')}>
        <div class="opt-pad">
          <ListField
            label={translate('Never take over downloads from these sites')}
            rows={3}
            split={LINES}
            separator={'\n'}
            value={s.excludedSites}
            placeholder={'*.example.com\nvideos.example.org/*'}
            onChange={(v) => set('excludedSites', v)}
          />
        </div>
      </PrefsSection>
      <PrefsSection title={translate('Video download button')}>
        <SwitchRow label={translate('Show a download button over videos')} on={s.showVideoButton} onChange={(v) => set('showVideoButton', v)} />
        <PrefsRow label={translate('Only for videos larger than')} disabled={!s.showVideoButton}>
          <PrefsUnit
            value={<NumberInput value={s.mediaMinSizeKb} min={0} max={10000000} width={84} disabled={!s.showVideoButton} onChange={(v) => set('mediaMinSizeKb', v)} />}
            unit={translate('KB')}
          />
        </PrefsRow>
        <PrefsRow label={translate('No video button on these sites')} stacked>
          <ListField
            label={translate('No video button on these sites')}
            rows={2}
            split={LINES}
            separator={'\n'}
            value={s.videoButtonExcludedSites}
            placeholder="*.example.com"
            onChange={(v) => set('videoButtonExcludedSites', v)}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

function SaveToPage({ s, set }: EditProps) {
  const [selected, setSelected] = useState<string | null>(() => s.categories[0]?.id ?? null);
  const index = s.categories.findIndex((c) => c.id === selected);
  const cat = index >= 0 ? s.categories[index] : null;
  const setCat = (change: Partial<Category>) => set('categories', s.categories.map((c, i) => (i === index ? { ...c, ...change } : c)));
  const add = () => {
    const name = translate('New category');
    const c: Category = { id: timeId('user-'), name, extensions: [], saveDir: categoryFolder(s.defaultSaveDir, name), builtin: false, sites: [] };
    set('categories', [...s.categories, c]);
    setSelected(c.id);
  };
  const remove = () => {
    if (!cat || cat.builtin) return;
    const rest = s.categories.filter((_, i) => i !== index);
    set('categories', rest);
    setSelected((rest[index - 1] ?? rest[0])?.id ?? null);
  };
  const listKeys = (e: KeyboardEvent) => {
    const d = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    if (!d || s.categories.length === 0) return;
    e.preventDefault();
    const next = Math.min(s.categories.length - 1, Math.max(0, index + d));
    setSelected(s.categories[next].id);
  };
  const shownName = (c: Category) => (c.builtin ? builtinName(c.name) : c.name);
  return (
    <>
      <PrefsSection title={translate('Default download folder')}>
        <PrefsRow label={translate('Folder')} stacked>
          <PathInput label={translate('Folder')} value={s.defaultSaveDir} title={translate('Default download folder')} onChange={(v) => set('defaultSaveDir', v)} />
        </PrefsRow>
        <SwitchRow label={translate('Save each category to its own folder')} on={s.useCategoryFolders} onChange={(v) => set('useCategoryFolders', v)} />
      </PrefsSection>
      <PrefsSection title={translate('Categories')}>
        <div class="opt-catlist" role="listbox" aria-label={translate('Categories')} tabIndex={0} onKeyDown={listKeys}>
          {s.categories.map((c) => {
            const detail = categoryDetail(c);
            return (
              <div
                key={c.id}
                role="option"
                aria-selected={c.id === selected}
                class={`opt-cat${c.id === selected ? ' selected' : ''}`}
                title={c.sites.join('\n')}
                onMouseDown={() => setSelected(c.id)}
              >
                <Icon name="folder" size={16} tint="blue" />
                <span class="opt-cat-name">{shownName(c)}</span>
                <span class="opt-cat-detail dim">{detail.translated ? translate(detail.text) : detail.text}</span>
              </div>
            );
          })}
        </div>
        <div class="opt-pad opt-addremove">
          <button type="button" class="btn small" title={translate('Add…')} aria-label={translate('Add…')} onClick={add}>
            +
          </button>
          <button
            type="button"
            class="btn small"
            title={cat?.builtin ? translate('Built-in categories cannot be deleted') : translate('Delete')}
            aria-label={translate('Delete')}
            disabled={!cat || cat.builtin}
            onClick={remove}
          >
            −
          </button>
        </div>
      </PrefsSection>
      {cat && (
        <PrefsSection title={translate('Selected category')}>
          <PrefsRow label={translate('Name')}>
            <TextField label={translate('Name')} value={shownName(cat)} disabled={cat.builtin} onChange={(v) => setCat({ name: v })} />
          </PrefsRow>
          <PrefsRow label={translate('Extensions')} stacked>
            <ListField label={translate('Extensions')} rows={2} value={cat.extensions} entry={extensionEntry} onChange={(v) => setCat({ extensions: v })} />
          </PrefsRow>
          {cat.id !== 'general' && (
            <PrefsRow label={translate('Sites')} hint={translate('Empty = any site. Checked against the download, page and referrer address. With no extensions: every file from these sites.')} stacked>
              <ListField label={translate('Sites')} rows={1} value={cat.sites} entry={lowerEntry} placeholder="*.example.com, media.example.org" onChange={(v) => setCat({ sites: v })} />
            </PrefsRow>
          )}
          <PrefsRow label={translate('Folder')} stacked disabled={!s.useCategoryFolders}>
            <PathInput
              label={translate('Folder for {name}', { name: shownName(cat) })}
              value={cat.saveDir}
              disabled={!s.useCategoryFolders}
              title={translate('Folder for {name}', { name: shownName(cat) })}
              onChange={(v) => setCat({ saveDir: v })}
            />
          </PrefsRow>
        </PrefsSection>
      )}
    </>
  );
}

function ToolRow() {
  const ytdlpPath = useStore((st) => st.settings?.ytdlpPath);
  const [tool, setTool] = useState<ToolStatus | null>(null);
  const [busy, setBusy] = useState<'install' | 'update' | null>(null);
  const [progress, setProgress] = useState<{ downloaded: number; total: number | null } | null>(null);
  useEffect(() => {
    void callCommand(invoke<ToolStatus>('tool_status')).then((t) => t && setTool(t));
  }, [ytdlpPath]);
  useEvent<{ tool: string; downloaded: number; total: number | null }>('tool-progress', (p) => {
    if (busy === 'install' && p) setProgress({ downloaded: p.downloaded, total: p.total });
  });
  const run = async (kind: 'install' | 'update') => {
    setBusy(kind);
    setProgress(null);
    const answer = await callCommand(
      invoke<ToolStatus>(kind === 'install' ? 'install_tool' : 'update_tool'),
      kind === 'install' ? translate('Could not install yt-dlp') : translate('Could not update yt-dlp'),
    );
    setBusy(null);
    if (!answer) return;
    setTool(answer);
    windowStore.getState().toast(translate('yt-dlp {version} is ready', { version: answer.version ?? '?' }), 'info');
  };
  let hint: ComponentChildren;
  if (busy === 'install')
    hint =
      progress?.total && progress.total > 0
        ? translate('Installing yt-dlp… {done} of {total}', { done: formatSize(progress.downloaded), total: formatSize(progress.total) })
        : translate('Installing yt-dlp…');
  else if (busy === 'update') hint = translate('Updating yt-dlp…');
  else if (!tool) hint = translate('Checking…');
  else if (tool.found && tool.managed) hint = translate('yt-dlp {version}, installed by Jorv', { version: tool.version ?? '?' });
  else if (tool.found) hint = translate('yt-dlp {version} at {path}', { version: tool.version ?? '?', path: tool.path ?? '' });
  else hint = <span class="opt-warn">{translate("Not installed: Jorv can't download videos from YouTube and other sites yet.")}</span>;
  let control: ComponentChildren = null;
  if (busy) control = <Spinner size={16} />;
  else if (tool && !tool.found && tool.installable)
    control = (
      <button type="button" class="btn primary" onClick={() => void run('install')}>
        {translate('Install yt-dlp')}
      </button>
    );
  else if (tool?.found && tool.managed)
    control = (
      <button type="button" class="btn" onClick={() => void run('update')}>
        {translate('Update now')}
      </button>
    );
  return (
    <PrefsRow label={translate('Videos from YouTube and other sites')} hint={hint}>
      {control}
    </PrefsRow>
  );
}

function DownloadsPage({ s, set }: EditProps) {
  const connections = Array.from({ length: 32 }, (_, i) => [i + 1, String(i + 1)] as const);
  const setLimit = (i: number, change: Partial<{ pattern: string; maxConnections: number }>) =>
    set('serverLimits', s.serverLimits.map((l, j) => (j === i ? { ...l, ...change } : l)));
  return (
    <>
      <PrefsSection title={translate('Connections')}>
        <PrefsRow label={translate('Connections per file')}>
          <Select label={translate('Connections per file')} value={s.maxConnections} options={connections} onChange={(v) => set('maxConnections', v)} />
        </PrefsRow>
        <PrefsRow label={translate('Per-server limits')} hint={translate('Fewer connections for servers that refuse many at once.')} stacked>
          <div class="opt-grid opt-limits">
            {s.serverLimits.map((l, i) => (
              <div class="opt-grid-line" key={i}>
                <TextField label={translate('Server')} value={l.pattern} onChange={(v) => setLimit(i, { pattern: v })} />
                <NumberInput value={l.maxConnections} min={1} max={32} width={60} onChange={(v) => setLimit(i, { maxConnections: v })} />
                <button type="button" class="btn small" title={translate('Remove')} aria-label={translate('Remove')} onClick={() => set('serverLimits', s.serverLimits.filter((_, j) => j !== i))}>
                  −
                </button>
              </div>
            ))}
            <div>
              <button type="button" class="btn small" onClick={() => set('serverLimits', [...s.serverLimits, { pattern: '*.example.com', maxConnections: 2 }])}>
                {translate('Add server')}
              </button>
            </div>
          </div>
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Retries')}>
        <PrefsRow label={translate('Retries')}>
          <NumberInput value={s.maxRetries} min={0} max={1000} onChange={(v) => set('maxRetries', v)} />
        </PrefsRow>
        <PrefsRow label={translate('Wait between retries')}>
          <PrefsUnit value={<NumberInput value={s.retryDelaySecs} min={0} max={3600} onChange={(v) => set('retryDelaySecs', v)} />} unit={translate('sec')} />
        </PrefsRow>
        <PrefsRow label={translate('Connection timeout')}>
          <PrefsUnit value={<NumberInput value={s.timeoutSecs} min={5} max={600} onChange={(v) => set('timeoutSecs', v)} />} unit={translate('sec')} />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Files')}>
        <PrefsRow label={translate('When the address or file already exists')}>
          <Select
            label={translate('When the address or file already exists')}
            value={s.duplicateAction}
            options={[
              ['ask', translate('Ask me')],
              ['rename', translate('Add a number to the new file name')],
              ['overwrite', translate('Overwrite the existing file')],
              ['resume', translate('Resume the existing download')],
            ]}
            onChange={(v) => set('duplicateAction', v)}
          />
        </PrefsRow>
        <SwitchRow label={translate("Use the server's date for the file's modification time")} on={s.setServerTime} onChange={(v) => set('setServerTime', v)} />
        <SwitchRow label={translate('Mark downloaded files as coming from the internet')} on={s.markDownloadedFiles} onChange={(v) => set('markDownloadedFiles', v)} />
        <PrefsRow label={translate('Leftover partial files')} hint={translate('Partial files left by removed or crashed downloads.')}>
          <button type="button" class="btn" onClick={() => windowStore.getState().openModal({ kind: 'orphans' })}>
            {translate('Find leftover partial files…')}
          </button>
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Requests')}>
        <PrefsRow label={translate('User agent')} hint={translate('Empty: the built-in one.')} stacked>
          <TextField label={translate('User agent')} value={s.userAgent} placeholder={translate('Mozilla/5.0 …')} onChange={(v) => set('userAgent', v)} />
        </PrefsRow>
        <SwitchRow label={translate('Ignore certificate errors (unsafe)')} on={s.ignoreCertErrors} onChange={(v) => set('ignoreCertErrors', v)} />
      </PrefsSection>
      <PrefsSection title={translate('Video and audio streams')}>
        <PrefsRow label={translate('ffmpeg program')} hint={translate('Empty: find it automatically.')} stacked>
          <PathInput label={translate('ffmpeg program')} file value={s.ffmpegPath} title={translate('Locate ffmpeg')} placeholder={translate('auto')} onChange={(v) => set('ffmpegPath', v)} />
        </PrefsRow>
        <ToolRow />
        <PrefsRow label={translate('yt-dlp program')} hint={translate("Empty: Jorv's copy, then the usual install locations.")} stacked>
          <PathInput label={translate('yt-dlp program')} file value={s.ytdlpPath} title={translate('Locate yt-dlp')} placeholder={translate('auto')} onChange={(v) => set('ytdlpPath', v)} />
        </PrefsRow>
        <SwitchRow label={translate("Keep Jorv's copy of yt-dlp up to date")} on={s.ytdlpAutoUpdate} onChange={(v) => set('ytdlpAutoUpdate', v)} />
      </PrefsSection>
    </>
  );
}

// Texts built from data that the key finder cannot see.
markText('(all types)');
markText('(everything else)');

import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { NumberInput, PathInput, PrefsRow, PrefsSection, PrefsUnit, Spinner } from '../../components/controls';
import { formatSize } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand, useEvent, useStore, windowStore } from '../../shell/page';
import { Select, SwitchRow, TextField } from '../fields';
import type { EditProps, ToolStatus } from '../model';

function ToolRow() {
  const ytdlpPath = useStore((st) => st.settings?.ytdlpPath);
  const [tool, setTool] = useState<ToolStatus | null>(null);
  const [busy, setBusy] = useState<'install' | 'update' | null>(null);
  const [progress, setProgress] = useState<{ downloaded: number; total: number | null } | null>(null);
  useEffect(() => {
    void callCommand(invoke('tool_status')).then((t) => t && setTool(t));
  }, [ytdlpPath]);
  useEvent('tool-progress', (p) => {
    if (busy === 'install' && p) setProgress({ downloaded: p.downloaded, total: p.total });
  });
  const run = async (kind: 'install' | 'update') => {
    setBusy(kind);
    setProgress(null);
    const answer = await callCommand(
      invoke(kind === 'install' ? 'install_tool' : 'update_tool'),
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
        ? translate('Installing yt-dlp… {done} of {total}', {
            done: formatSize(progress.downloaded),
            total: formatSize(progress.total),
          })
        : translate('Installing yt-dlp…');
  else if (busy === 'update') hint = translate('Updating yt-dlp…');
  else if (!tool) hint = translate('Checking…');
  else if (tool.found && tool.managed)
    hint = translate('yt-dlp {version}, installed by Jorv', { version: tool.version ?? '?' });
  else if (tool.found)
    hint = translate('yt-dlp {version} at {path}', { version: tool.version ?? '?', path: tool.path ?? '' });
  else
    hint = (
      <span class="opt-warn">
        {translate("Not installed: Jorv can't download videos from YouTube and other sites yet.")}
      </span>
    );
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

export function DownloadsPage({ s, set }: EditProps) {
  const connections = Array.from({ length: 32 }, (_, i) => [i + 1, String(i + 1)] as const);
  const setLimit = (i: number, change: Partial<{ pattern: string; maxConnections: number }>) =>
    set(
      'serverLimits',
      s.serverLimits.map((l, j) => (j === i ? { ...l, ...change } : l)),
    );
  return (
    <>
      <PrefsSection title={translate('Connections')}>
        <PrefsRow label={translate('Connections per file')}>
          <Select
            label={translate('Connections per file')}
            value={s.maxConnections}
            options={connections}
            onChange={(v) => set('maxConnections', v)}
          />
        </PrefsRow>
        <PrefsRow
          label={translate('Per-server limits')}
          hint={translate('Fewer connections for servers that refuse many at once.')}
          stacked
        >
          <div class="opt-grid opt-limits">
            {s.serverLimits.map((l, i) => (
              <div class="opt-grid-line" key={i}>
                <TextField
                  label={translate('Server')}
                  value={l.pattern}
                  onChange={(v) => setLimit(i, { pattern: v })}
                />
                <NumberInput
                  value={l.maxConnections}
                  min={1}
                  max={32}
                  width={60}
                  onChange={(v) => setLimit(i, { maxConnections: v })}
                />
                <button
                  type="button"
                  class="btn small"
                  title={translate('Remove')}
                  aria-label={translate('Remove')}
                  onClick={() =>
                    set(
                      'serverLimits',
                      s.serverLimits.filter((_, j) => j !== i),
                    )
                  }
                >
                  −
                </button>
              </div>
            ))}
            <div>
              <button
                type="button"
                class="btn small"
                onClick={() =>
                  set('serverLimits', [...s.serverLimits, { pattern: '*.example.com', maxConnections: 2 }])
                }
              >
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
          <PrefsUnit
            value={
              <NumberInput value={s.retryDelaySecs} min={0} max={3600} onChange={(v) => set('retryDelaySecs', v)} />
            }
            unit={translate('sec')}
          />
        </PrefsRow>
        <PrefsRow label={translate('Connection timeout')}>
          <PrefsUnit
            value={<NumberInput value={s.timeoutSecs} min={5} max={600} onChange={(v) => set('timeoutSecs', v)} />}
            unit={translate('sec')}
          />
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
        <SwitchRow
          label={translate("Use the server's date for the file's modification time")}
          on={s.setServerTime}
          onChange={(v) => set('setServerTime', v)}
        />
        <SwitchRow
          label={translate('Mark downloaded files as coming from the internet')}
          on={s.markDownloadedFiles}
          onChange={(v) => set('markDownloadedFiles', v)}
        />
        <PrefsRow
          label={translate('Leftover partial files')}
          hint={translate('Partial files left by removed or crashed downloads.')}
        >
          <button type="button" class="btn" onClick={() => windowStore.getState().openModal({ kind: 'orphans' })}>
            {translate('Find leftover partial files…')}
          </button>
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Requests')}>
        <PrefsRow label={translate('User agent')} hint={translate('Empty: the built-in one.')} stacked>
          <TextField
            label={translate('User agent')}
            value={s.userAgent}
            placeholder={translate('Mozilla/5.0 …')}
            onChange={(v) => set('userAgent', v)}
          />
        </PrefsRow>
        <SwitchRow
          label={translate('Ignore certificate errors (unsafe)')}
          on={s.ignoreCertErrors}
          onChange={(v) => set('ignoreCertErrors', v)}
        />
      </PrefsSection>
      <PrefsSection title={translate('Video and audio streams')}>
        <PrefsRow label={translate('ffmpeg program')} hint={translate('Empty: find it automatically.')} stacked>
          <PathInput
            label={translate('ffmpeg program')}
            file
            value={s.ffmpegPath}
            title={translate('Locate ffmpeg')}
            placeholder={translate('auto')}
            onChange={(v) => set('ffmpegPath', v)}
          />
        </PrefsRow>
        <ToolRow />
        <PrefsRow
          label={translate('yt-dlp program')}
          hint={translate("Empty: Jorv's copy, then the usual install locations.")}
          stacked
        >
          <PathInput
            label={translate('yt-dlp program')}
            file
            value={s.ytdlpPath}
            title={translate('Locate yt-dlp')}
            placeholder={translate('auto')}
            onChange={(v) => set('ytdlpPath', v)}
          />
        </PrefsRow>
        <SwitchRow
          label={translate("Keep Jorv's copy of yt-dlp up to date")}
          on={s.ytdlpAutoUpdate}
          onChange={(v) => set('ytdlpAutoUpdate', v)}
        />
      </PrefsSection>
    </>
  );
}

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Checkbox, ProgressBar, Tabs } from '../components/controls';
import { useDefaultButton, useEscapeKey, useInterval } from '../components/hooks';
import { useLatest, useOneAtATime } from '../components/latest';
import { FileIcon } from '../components/icons';
import { closeThisWindow, setWindowTitle } from '../components/window';
import { fileKind, isActive } from '../format/filekind';
import { formatDuration, formatPercent, formatSize, formatSpeed, percentOf, percentText } from '../format/format';
import { markText, translate, translateText, type KeyedText } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import { callCommand, useEvent } from '../shell/page';
import { shownAction } from '../shell/platform';
import type { CompletionOptions, DownloadDetail, DownloadInfo, SegmentInfo, WhenDoneAction } from '../shell/types';
import { SegmentBar } from './SegmentBar';
import { mainButton, statusLine } from './status';

// A stream download shows one row that counts its pieces; other states are the engine's own text.
const PIECES = /^(\d+) of (\d+) segments$/;
markText('{done} of {total} segments');
function segmentState({ state, stateText }: SegmentInfo): string {
  if (stateText) return translateText(stateText, state);
  const m = PIECES.exec(state);
  return m ? translate('{done} of {total} segments', { done: m[1], total: m[2] }) : state;
}
// That row's figures count pieces, not bytes: the pieces of the stream, or null for a row of bytes.
function streamPieces(segments: SegmentInfo[]): number | null {
  const m = segments.length === 1 ? PIECES.exec(segments[0].state) : null;
  return m ? Number(m[2]) : null;
}

const ACTIONS: { id: WhenDoneAction; label: string }[] = [
  { id: 'none', label: markText('Do nothing') },
  { id: 'exit', label: markText('Quit Jorv') },
  { id: 'shutdown', label: markText('Shut down the computer') },
  { id: 'sleep', label: markText('Put the computer to sleep') },
  { id: 'hibernate', label: markText('Hibernate the computer') },
];

type Tab = 'connections' | 'log' | 'completion';

function barState(d: DownloadInfo): string {
  if (d.status === 'failed') return 'error';
  if (d.status === 'completed') return 'done';
  if (d.status === 'stopped' || d.status === 'queued') return 'paused';
  return 'active';
}

const RUNS_APART = '\u2014';

// A log line keeps its time stamp; its words are the engine's text in the user's language.
const STAMP = /^\d\d:\d\d:\d\d /;
function logLine(line: string, text: KeyedText | null | undefined): string {
  if (!text) return line;
  const stamp = STAMP.exec(line)?.[0] ?? '';
  return stamp + translateText(text, line.slice(stamp.length));
}

/** The facts, the status first: it carries a failure's whole reason, so it wraps and its tooltip has it too. */
function Facts({ rows, failed }: { rows: [string, string][]; failed: boolean }) {
  return (
    <dl class="facts">
      {rows.map(([k, v], i) => (
        <div class="fact" key={k}>
          <dt>{k}</dt>
          {i === 0 ? (
            <dd class={failed ? 'err whole' : 'whole'} title={v}>
              {v}
            </dd>
          ) : (
            <dd>{v}</dd>
          )}
        </div>
      ))}
    </dl>
  );
}

function LogLines({ lines, texts }: { lines: string[]; texts: (KeyedText | null)[] | null | undefined }) {
  return (
    <>
      {lines.map((line, i) =>
        // The engine's "—" between one run's lines and the next: a rule, not a line to read.
        line === RUNS_APART && !texts?.[i] ? (
          <div key={i} class="log-runs" role="separator" />
        ) : (
          <div key={i}>{logLine(line, texts?.[i])}</div>
        ),
      )}
    </>
  );
}

function resumeText(r: boolean | null): string {
  if (r === null) return translate('Unknown');
  return r ? translate('Yes') : translate('No');
}

/** The file and its address; among the downloads one action started, which one of how many. */
function DownloadHead({ d }: { d: DownloadDetail }) {
  return (
    <header class="dl-head">
      <FileIcon kind={fileKind(d.fileName)} size={36} />
      <div class="dl-names">
        <div class="dl-name selectable" title={d.savePath}>
          {d.fileName}
        </div>
        <div class="dl-url selectable dim" title={d.finalUrl ?? d.url}>
          {d.finalUrl ?? d.url}
        </div>
      </div>
      {d.batch && (
        <div class="dl-batch dim" data-batch={`${d.batch.position}/${d.batch.count}`}>
          {translate('Download {n} of {count}', { n: d.batch.position, count: d.batch.count })}
        </div>
      )}
    </header>
  );
}

/** Pause, Resume or Start, the default button, and Cancel. */
function Buttons(props: { d: DownloadDetail; pauseOrResume: () => Promise<void>; cancel: () => Promise<void> }) {
  const main = useRef<HTMLButtonElement>(null);
  const usable = props.d.status !== 'completed';
  useDefaultButton(main, usable ? () => void props.pauseOrResume() : null);
  return (
    <footer class="buttons">
      <button type="button" class="btn primary" ref={main} disabled={!usable} onClick={props.pauseOrResume}>
        {translate(mainButton(props.d))}
      </button>
      <button type="button" class="btn" onClick={props.cancel}>
        {translate('Cancel')}
      </button>
    </footer>
  );
}

export default function ProgressWindow({ id }: { id: number }) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [missing, setMissing] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('connections');
  const busy = useRef(false);
  const logRef = useRef<HTMLDivElement>(null);
  const refreshes = useLatest();
  const saving = useRef(0);

  const refresh = useOneAtATime(async () => {
    const settled = await refreshes.run(() => invoke('get_download', { id }));
    if (!settled) return;
    if ('value' in settled) {
      if (saving.current === 0) setDetail(settled.value);
    } else if (!detail) setMissing(errorText(settled.error));
  });

  useEffect(() => {
    void refresh();
  }, [id]);

  const active = !!detail && isActive(detail);
  useInterval(() => void refresh(), active ? 1000 : null);

  useEvent('downloads-changed', ({ items, removed }) => {
    if (removed.includes(id)) {
      void closeThisWindow();
      return;
    }
    const item = items.find((d) => d.id === id);
    if (!item) return;
    setDetail((old) => (old ? { ...old, ...item } : old));
    if (!detail || item.status !== detail.status) void refresh();
  });

  useEscapeKey(() => void closeThisWindow());

  const title = detail
    ? detail.status === 'downloading' && percentOf(detail) != null
      ? `${percentText(Math.floor(percentOf(detail)!), 0)} ${detail.fileName}`
      : detail.fileName
    : translate('Download');
  useEffect(() => setWindowTitle(title), [title]);

  useLayoutEffect(() => {
    const el = logRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [detail?.log.length, tab]);

  if (missing && !detail)
    return (
      <div class="window progress-window">
        <p class="dim">{missing}</p>
        <div class="buttons">
          <button type="button" class="btn" onClick={() => void closeThisWindow()}>
            {translate('Close')}
          </button>
        </div>
      </div>
    );
  if (!detail) return <div class="window progress-window" />;

  const d = detail;
  const running = isActive(d) || d.status === 'queued';
  const pct = percentOf(d);
  const pieces = streamPieces(d.segments);

  // The button stays enabled while its command runs, so it keeps the keyboard focus.
  const pauseOrResume = async () => {
    if (busy.current) return;
    busy.current = true;
    if (running) await callCommand(invoke('pause_downloads', { ids: [id] }), translate('Could not pause the download'));
    else await callCommand(invoke('start_downloads', { ids: [id] }), translate('Could not resume the download'));
    busy.current = false;
    void refresh();
  };

  // Cancel stops the transfer and closes the window; the download and its data stay.
  const cancel = async () => {
    if (running) await callCommand(invoke('pause_downloads', { ids: [id] }), translate('Could not pause the download'));
    await closeThisWindow();
  };

  const setCompletion = async (change: Partial<CompletionOptions>) => {
    const next = { ...d.completion, ...change };
    // A refresh answered before the program has saved the change carries the old options: it must not undo
    // it, whether it was on its way already or started while the change was being saved.
    refreshes.abort();
    saving.current++;
    setDetail({ ...d, completion: next });
    const saved = await callCommand(
      invoke('update_download', { id, patch: { completion: next } }),
      translate('Could not save the completion options'),
    );
    saving.current--;
    refreshes.abort();
    if (saved === undefined || saving.current === 0) void refresh();
  };

  // While it is processed nothing is fetched: the rate and time left of the transfer before it would linger.
  const fetching = isActive(d) && d.status !== 'processing';
  const rows: [string, string][] = [
    [translate('Status'), statusLine(d)],
    [translate('File size'), d.size == null ? translate('Unknown') : formatSize(d.size)],
    [translate('Downloaded'), formatSize(d.downloaded)],
    [translate('Transfer rate'), fetching ? formatSpeed(d.speed) || '—' : '—'],
    [translate('Time left'), fetching && d.eta != null ? formatDuration(d.eta) : '—'],
    [translate('Resume capability'), resumeText(d.resumable)],
    [translate('Connections'), translate('{n} of {max}', { n: d.connections, max: d.maxConnections })],
  ];

  return (
    <div class="window progress-window">
      <DownloadHead d={d} />

      <Facts rows={rows} failed={d.status === 'failed'} />

      <ProgressBar value={pct} state={barState(d)} label={pct == null ? undefined : formatPercent(d)} />
      <SegmentBar segments={d.segments} size={pieces ?? d.size} />

      <Tabs<Tab>
        tabs={[
          { id: 'connections', label: translate('Connections') },
          { id: 'log', label: translate('Log') },
          { id: 'completion', label: translate('When it completes') },
        ]}
        active={tab}
        onChange={setTab}
      />
      <div class="tab-body">
        {tab === 'connections' && (
          <table class="seg-table">
            <thead>
              <tr>
                <th>#</th>
                <th>{translate('Downloaded')}</th>
                <th>{translate('Speed')}</th>
                <th>{translate('State')}</th>
              </tr>
            </thead>
            <tbody>
              {d.segments.map((s) => (
                <tr key={s.index} class={s.active ? 'active' : undefined}>
                  <td>{s.index + 1}</td>
                  <td>{formatSize(pieces == null ? s.downloaded : d.downloaded)}</td>
                  <td>{s.active ? formatSpeed(s.speed) : ''}</td>
                  <td class="selectable">{segmentState(s)}</td>
                </tr>
              ))}
              {d.segments.length === 0 && (
                <tr>
                  <td colSpan={4} class="dim">
                    {translate('No connections yet.')}
                  </td>
                </tr>
              )}
            </tbody>
          </table>
        )}
        {tab === 'log' && (
          <div class="log selectable" ref={logRef} tabIndex={0}>
            <LogLines lines={d.log} texts={d.logTexts} />
          </div>
        )}
        {tab === 'completion' && (
          <div class="completion-options">
            <Checkbox
              label={translate('Show the completion window')}
              checked={d.completion.showCompleteDialog}
              onChange={(v) => void setCompletion({ showCompleteDialog: v })}
            />
            <label class="select-row">
              <span>{translate('Then')}</span>
              <select
                value={shownAction(d.completion.action)}
                onChange={(e) =>
                  void setCompletion({ action: (e.currentTarget as HTMLSelectElement).value as WhenDoneAction })
                }
              >
                {ACTIONS.filter((a) => shownAction(a.id) === a.id).map((a) => (
                  <option key={a.id} value={a.id}>
                    {translate(a.label)}
                  </option>
                ))}
              </select>
            </label>
            <Checkbox
              label={translate('Force it (do not wait for other programs)')}
              checked={d.completion.force}
              disabled={d.completion.action === 'none'}
              onChange={(v) => void setCompletion({ force: v })}
            />
          </div>
        )}
      </div>

      <Buttons d={d} pauseOrResume={pauseOrResume} cancel={cancel} />
    </div>
  );
}

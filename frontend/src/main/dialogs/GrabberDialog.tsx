import { useEffect, useRef, useState } from 'preact/hooks';
import { CheckTable, toggled } from '../../components/checktable';
import { Checkbox, Group, NumberInput, ProgressBar, Radio, Row, Spinner } from '../../components/controls';
import { Dialog, type DialogViewProps } from '../../components/dialog';
import { FileIcon } from '../../components/icons';
import { chooseFile, chooseSavePath } from '../../components/window';
import { fileKind, isAddress } from '../../format/filekind';
import { formatSize } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import type { FoundFile, GrabberState } from '../../shell/contract.gen';
import { callCommand, useEvent, windowStore } from '../../shell/page';
import { fieldsOf, PRESETS, projectOf, START_FIELDS, suggestedName, type GrabberFields } from './grabber';

const STEPS = [
  () => translate('Start page'),
  () => translate('Explore'),
  () => translate('Files'),
  () => translate('Grab'),
];
const FILTERS = () => [{ name: translate('Jorv grabber project'), extensions: ['jorvgrab'] }];
const POLL_MS = 500;

const ignore = () => undefined;

export default function GrabberDialog({ top, close }: DialogViewProps) {
  const [step, setStep] = useState(0);
  const [f, setFields] = useState<GrabberFields>(START_FIELDS);
  const [runId, setRunId] = useState<number | null>(null);
  const [run, setRun] = useState<GrabberState | null>(null);
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(new Set());
  const [working, setWorking] = useState(false);
  // Read by callbacks that outlive a drawing: the run the dialog holds, and whether it was closed.
  const held = useRef<number | null>(null);
  const closed = useRef(false);

  const set = (patch: Partial<GrabberFields>) => setFields((old) => ({ ...old, ...patch }));
  const hold = (id: number | null) => {
    held.current = id;
    setRunId(id);
  };

  const runBusy = runId != null && (run == null || run.running);
  const files: FoundFile[] = run?.files ?? [];
  const ticked = files.filter((x) => !unticked.has(x.url));
  const addressOk = isAddress(f.startUrl);

  useEffect(
    () => () => {
      closed.current = true;
      if (held.current != null) invoke('grabber_stop', { id: held.current }).catch(ignore);
    },
    [],
  );

  useEvent('grabber-changed', (state) => {
    if (state && state.id === held.current) setRun(state);
  });

  useEffect(() => {
    if (runId == null || !runBusy) return;
    const timer = setInterval(() => {
      invoke('grabber_state', { id: runId }).then((state) => {
        if (held.current === runId) setRun(state);
      }, ignore);
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [runId, runBusy]);

  const start = async () => {
    if (working) return;
    setWorking(true);
    if (held.current != null) {
      invoke('grabber_stop', { id: held.current }).catch(ignore);
      hold(null);
      setRun(null);
      setUnticked(new Set());
    }
    const id = await callCommand(
      invoke('grabber_start', { project: projectOf(f) }),
      translate('Could not start the grabber'),
    );
    setWorking(false);
    if (id == null) return;
    if (closed.current) {
      invoke('grabber_stop', { id }).catch(ignore);
      return;
    }
    hold(id);
    setStep(3);
  };

  const stop = () => {
    if (held.current != null) invoke('grabber_stop', { id: held.current }).catch(ignore);
  };

  const download = async () => {
    if (working || ticked.length === 0) return;
    setWorking(true);
    if (runBusy && held.current != null) await invoke('grabber_stop', { id: held.current }).catch(ignore);
    const urls = ticked.map((x) => x.url);
    const added = await callCommand(
      invoke('new_pending_links', { urls, source: 'grabber' }),
      translate('Could not add the files'),
    );
    setWorking(false);
    if (added == null) return;
    hold(null);
    close();
  };

  const open = async () => {
    const path = await chooseFile({ title: translate('Open grabber project'), filters: FILTERS() }).catch(() => null);
    if (!path) return;
    const project = await callCommand(
      invoke('grabber_load_project', { path }),
      translate('Could not open the project'),
    );
    if (!project) return;
    setFields((old) => fieldsOf(project, old));
    const toast = windowStore.getState().toast;
    toast(
      project.user
        ? translate('Project loaded. Type the password for {user} again.', { user: project.user })
        : translate('Project loaded.'),
    );
  };

  const save = async () => {
    if (!addressOk) return;
    const path = await chooseSavePath({
      title: translate('Save grabber project'),
      defaultPath: suggestedName(f.startUrl),
      filters: FILTERS(),
    }).catch(() => null);
    if (!path) return;
    const written = await callCommand(
      invoke('grabber_save_project', { path, project: projectOf(f) }),
      translate('Could not save the project'),
    );
    if (written == null) return;
    const toast = windowStore.getState().toast;
    toast(
      f.needsLogin && f.password !== ''
        ? translate('Project saved to {path} (without the password).', { path: written })
        : translate('Project saved to {path}.', { path: written }),
    );
  };

  const next = () => {
    if (step === 0 && !addressOk) return;
    if (step < 2) setStep(step + 1);
    else if (step === 2) void start();
  };
  const onEnter = () => (step === 3 ? void download() : next());

  const footerLeft =
    step === 3 && run ? (
      <span class="dim">
        {files.length === 1
          ? translate('{n} of {total} file selected', { n: ticked.length, total: files.length })
          : translate('{n} of {total} files selected', { n: ticked.length, total: files.length })}
      </span>
    ) : null;

  const downloadLabel =
    ticked.length === 0
      ? translate('Download files…')
      : ticked.length === 1
        ? translate('Download {n} file…', { n: 1 })
        : translate('Download {n} files…', { n: ticked.length });

  const footer = (
    <>
      <button type="button" class="btn" onClick={close}>
        {step === 3 ? translate('Close') : translate('Cancel')}
      </button>
      {step > 0 && (
        <button type="button" class="btn" disabled={step === 3 && runBusy} onClick={() => setStep(step - 1)}>
          {translate('Back')}
        </button>
      )}
      {step < 2 && (
        <button type="button" class="btn primary" disabled={step === 0 && !addressOk} onClick={next}>
          {translate('Next')}
        </button>
      )}
      {step === 2 && (
        <button type="button" class="btn primary" disabled={working} onClick={() => void start()}>
          {translate('Start grabbing')}
        </button>
      )}
      {step === 3 &&
        (runBusy ? (
          <button type="button" class="btn" onClick={stop}>
            {translate('Stop')}
          </button>
        ) : (
          <button type="button" class="btn" disabled={working} onClick={() => void start()}>
            {translate('Run again')}
          </button>
        ))}
      {step === 3 && (
        <button
          type="button"
          class="btn primary"
          disabled={ticked.length === 0 || working}
          onClick={() => void download()}
        >
          {downloadLabel}
        </button>
      )}
    </>
  );

  return (
    <Dialog
      title={translate('Site Grabber')}
      icon="magnet"
      width={680}
      top={top}
      onClose={close}
      onEnter={onEnter}
      footerLeft={footerLeft}
      footer={footer}
      class="grabber-dialog"
    >
      <ol class="gr-steps" aria-label={translate('Steps')}>
        {STEPS.map((label, i) => (
          <li key={i} class={i === step ? 'on' : i < step ? 'done' : ''} aria-current={i === step ? 'step' : undefined}>
            {label()}
          </li>
        ))}
      </ol>
      <div class="form gr-body">
        {step === 0 && (
          <StartStep f={f} set={set} addressOk={addressOk} open={() => void open()} save={() => void save()} />
        )}
        {step === 1 && <ExploreStep f={f} set={set} />}
        {step === 2 && <FilesStep f={f} set={set} />}
        {step === 3 && (
          <GrabStep
            run={run}
            busy={runBusy}
            files={files}
            unticked={unticked}
            toggle={(url) => setUnticked((u) => toggled(u, url))}
            tickAll={(on) => setUnticked(on ? new Set() : new Set(files.map((x) => x.url)))}
          />
        )}
      </div>
    </Dialog>
  );
}

interface StepProps {
  f: GrabberFields;
  set: (patch: Partial<GrabberFields>) => void;
}

const text = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value;

function StartStep({
  f,
  set,
  addressOk,
  open,
  save,
}: StepProps & { addressOk: boolean; open: () => void; save: () => void }) {
  return (
    <>
      <p class="dim">{translate('Visits a web site, follows its links and collects the files you choose.')}</p>
      <Row label={translate('Start page:')}>
        <input
          type="text"
          class="gr-wide"
          data-autofocus
          value={f.startUrl}
          placeholder="https://www.example.com/gallery/"
          spellcheck={false}
          onInput={(e) => set({ startUrl: text(e) })}
        />
      </Row>
      <Row label="">
        <Checkbox
          label={translate('The site needs a login')}
          checked={f.needsLogin}
          onChange={(needsLogin) => set({ needsLogin })}
        />
      </Row>
      {f.needsLogin && (
        <Row label={translate('Login:')}>
          <input
            type="text"
            name="jorv-grabber-user"
            autocomplete="off"
            spellcheck={false}
            placeholder={translate('user name')}
            aria-label={translate('user name')}
            value={f.user}
            onInput={(e) => set({ user: text(e) })}
          />
          <input
            type="password"
            name="jorv-grabber-secret"
            autocomplete="new-password"
            data-lpignore="true"
            placeholder={translate('password')}
            aria-label={translate('password')}
            value={f.password}
            onInput={(e) => set({ password: text(e) })}
          />
        </Row>
      )}
      <Row label={translate('Cookies:')}>
        <textarea
          class="gr-wide"
          rows={2}
          spellcheck={false}
          aria-label={translate('Cookies:')}
          value={f.cookies}
          onInput={(e) => set({ cookies: text(e) })}
        />
      </Row>
      <Row label="">
        <span class="row-hint">
          {translate('Optional. A Cookie header (name=value; name2=value2) copied from a signed-in browser.')}
        </span>
      </Row>
      <Row label={translate('Project:')} hint={translate('All wizard settings as a .jorvgrab file')}>
        <button type="button" class="btn" onClick={open}>
          {translate('Open…')}
        </button>
        <button type="button" class="btn" disabled={!addressOk} onClick={save}>
          {translate('Save…')}
        </button>
      </Row>
    </>
  );
}

function ExploreStep({ f, set }: StepProps) {
  return (
    <>
      <Group title={translate('How far to go')}>
        <Row label={translate('Link depth:')} hint={translate('0 = start page only')}>
          <NumberInput value={f.depth} min={0} max={20} onChange={(depth) => set({ depth })} />
        </Row>
        <Row label="">
          <Checkbox
            label={translate("Stay on the start page's site")}
            checked={f.sameSiteOnly}
            onChange={(sameSiteOnly) => set({ sameSiteOnly })}
          />
        </Row>
        <Row label={translate('Other sites depth:')}>
          <NumberInput
            value={f.otherSitesDepth}
            min={0}
            max={5}
            disabled={f.sameSiteOnly}
            onChange={(otherSitesDepth) => set({ otherSitesDepth })}
          />
        </Row>
        <Row label={translate('Max. pages:')}>
          <NumberInput value={f.maxPages} min={1} max={100000} width={90} onChange={(maxPages) => set({ maxPages })} />
        </Row>
        <Row label={translate('Pages at once:')}>
          <NumberInput value={f.concurrency} min={1} max={16} onChange={(concurrency) => set({ concurrency })} />
        </Row>
      </Group>
      <Group title={translate('Only explore addresses matching')}>
        <textarea
          class="gr-wide"
          rows={4}
          spellcheck={false}
          placeholder={translate('(everything)')}
          aria-label={translate('Only explore addresses matching')}
          value={f.include}
          onInput={(e) => set({ include: text(e) })}
        />
      </Group>
      <Group title={translate('Never explore addresses matching')}>
        <textarea
          class="gr-wide"
          rows={4}
          spellcheck={false}
          aria-label={translate('Never explore addresses matching')}
          value={f.exclude}
          onInput={(e) => set({ exclude: text(e) })}
        />
        <span class="row-hint">{translate('One pattern per line, * matches anything.')}</span>
      </Group>
    </>
  );
}

function FilesStep({ f, set }: StepProps) {
  return (
    <>
      <Group title={translate('Collect these files')}>
        <div class="gr-presets" role="radiogroup" aria-label={translate('Collect these files')}>
          {PRESETS.map((p) => (
            <div key={p.key} class="gr-preset">
              <Radio
                name="grabber-preset"
                label={translate(p.label)}
                value={p.key}
                current={f.preset}
                onChange={(preset) => set({ preset })}
              />
              {p.key === f.preset && p.key !== 'all' && p.key !== 'custom' && (
                <span class="dim gr-exts">{p.extensions.join(' ')}</span>
              )}
            </div>
          ))}
          <input
            type="text"
            class="gr-custom"
            placeholder="jpg png pdf"
            aria-label={translate('Custom extensions:')}
            disabled={f.preset !== 'custom'}
            value={f.custom}
            onInput={(e) => set({ custom: text(e) })}
          />
        </div>
      </Group>
      <Group title={translate('File size')}>
        <Row label={translate('At least:')}>
          <NumberInput value={f.minKb} min={0} max={100_000_000} width={110} onChange={(minKb) => set({ minKb })} />
          <span>{translate(' KB')}</span>
        </Row>
        <Row label={translate('At most:')}>
          <NumberInput value={f.maxKb} min={0} max={100_000_000} width={110} onChange={(maxKb) => set({ maxKb })} />
          <span>{translate(' KB')}</span>
        </Row>
        <span class="row-hint">
          {translate('0 = no limit. Sizes are checked with a quick request before a file is listed.')}
        </span>
      </Group>
    </>
  );
}

function GrabStep(props: {
  run: GrabberState | null;
  busy: boolean;
  files: FoundFile[];
  unticked: ReadonlySet<string>;
  toggle: (url: string) => void;
  tickAll: (on: boolean) => void;
}) {
  const { run, busy, files, unticked } = props;
  const errors = run?.errors ?? 0;
  const counters: [string, number, boolean][] = [
    [translate('Pages explored'), run?.pagesExplored ?? 0, false],
    [translate('Waiting'), run?.pagesQueued ?? 0, false],
    [translate('Files found'), files.length, false],
    [translate('Errors'), errors, errors > 0],
  ];
  const ticked = new Set(files.filter((x) => !unticked.has(x.url)).map((x) => x.url));
  return (
    <>
      <div class="gr-counters">
        {counters.map(([label, n, bad]) => (
          <div key={label} class={`gr-counter${bad ? ' err' : ''}`}>
            <span class="gr-count">{n}</span>
            <span class="dim">{label}</span>
          </div>
        ))}
      </div>
      {busy ? (
        <div class="gr-status">
          <Spinner size={14} />
          <span class="gr-current" title={run?.currentUrl ?? undefined}>
            {run?.currentUrl ?? translate('Starting…')}
          </span>
          <ProgressBar value={null} slim />
        </div>
      ) : (
        <div class="gr-status">{translate('Finished.')}</div>
      )}
      {run?.filesLimited && (
        <p class="warn">{translate('The list is full: files found after the first 100,000 were left out.')}</p>
      )}
      {!busy && run?.done && files.length === 0 && (
        <p class="warn">{translate('No matching files were found. Try a larger depth or another file type.')}</p>
      )}
      <div class="gr-table-wrap">
        <CheckTable
          class="gr-table"
          columns={[
            { label: translate('File name'), width: '34%' },
            { label: translate('Size'), width: '90px' },
            { label: translate('Found on') },
          ]}
          rows={files}
          keyOf={(x) => x.url}
          ticked={ticked}
          onToggle={props.toggle}
          onTickAll={props.tickAll}
          allLabel={translate('All')}
          labelOf={(x) => x.fileName}
          titleOf={(x) => x.url}
          cells={(x) => (
            <>
              <td class="gr-name">
                <FileIcon kind={fileKind(x.fileName)} size={16} />
                <span>{x.fileName}</span>
              </td>
              <td>{formatSize(x.size ?? null)}</td>
              <td class="dim">{x.pageUrl}</td>
            </>
          )}
        />
      </div>
    </>
  );
}

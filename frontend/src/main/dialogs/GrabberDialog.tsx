import { useEffect, useRef, useState } from 'preact/hooks';
import { toggled } from '../../components/checktable';
import { Dialog, type DialogViewProps } from '../../components/dialog';
import { chooseFile, chooseSavePath } from '../../components/window';
import { isAddress } from '../../format/filekind';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import type { FoundFile, GrabberChange, GrabberState } from '../../shell/contract.gen';
import { callCommand, useEvent, windowStore } from '../../shell/page';
import { fieldsOf, nextPage, projectOf, START_FIELDS, suggestedName, withChange, type GrabberFields } from './grabber';
import { ExploreStep, FilesStep, GrabStep, StartStep } from './GrabberSteps';

const STEPS = [
  () => translate('Start page'),
  () => translate('Explore'),
  () => translate('Files'),
  () => translate('Grab'),
];
const FILTERS = () => [{ name: translate('Jorv grabber project'), extensions: ['jorvgrab'] }];
const POLL_MS = 500;

const ignore = () => undefined;

/**
 * The held run as shown, and how to replace it. Events and answers carry only the files the dialog lacks,
 * a page at most; they are added to those it holds, the dialog asks on while the run has more, and while the
 * run is busy it asks every half second.
 */
function useRunChanges(held: { current: number | null }, runId: number | null) {
  const [run, setRun] = useState<GrabberState | null>(null);
  // Read by the callbacks that add changes to it.
  const shown = useRef<GrabberState | null>(null);
  const show = (state: GrabberState | null) => {
    shown.current = state;
    setRun(state);
  };
  const lacking = (id: number) => {
    const mine = shown.current;
    const from = mine != null && mine.id === id ? mine.files.length : 0;
    invoke('grabber_changes', { id, from }).then(apply, ignore);
  };
  const apply = (change: GrabberChange | null) => {
    if (change == null || change.id !== held.current) return;
    const next = withChange(shown.current, change);
    if (next == null) return lacking(change.id);
    show(next);
    if (nextPage(next) != null) lacking(change.id);
  };
  useEvent('grabber-changed', apply);

  const runBusy = runId != null && (run == null || run.running);
  useEffect(() => {
    if (runId == null || !runBusy) return;
    const timer = setInterval(() => lacking(runId), POLL_MS);
    return () => clearInterval(timer);
  }, [runId, runBusy]);
  return [run, show] as const;
}

export default function GrabberDialog({ top, close }: DialogViewProps) {
  const [step, setStep] = useState(0);
  const [f, setFields] = useState<GrabberFields>(START_FIELDS);
  const [runId, setRunId] = useState<number | null>(null);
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

  const [run, show] = useRunChanges(held, runId);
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

  const start = async () => {
    if (working) return;
    setWorking(true);
    if (held.current != null) {
      invoke('grabber_stop', { id: held.current }).catch(ignore);
      hold(null);
      show(null);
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

  const footer = (
    <GrabberButtons
      step={step}
      runBusy={runBusy}
      working={working}
      addressOk={addressOk}
      ticked={ticked.length}
      close={close}
      back={() => setStep(step - 1)}
      next={next}
      start={() => void start()}
      stop={stop}
      download={() => void download()}
    />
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

interface ButtonsProps {
  step: number;
  runBusy: boolean;
  working: boolean;
  addressOk: boolean;
  /** How many of the run's files are ticked. */
  ticked: number;
  close: () => void;
  back: () => void;
  next: () => void;
  start: () => void;
  stop: () => void;
  download: () => void;
}

/** The buttons each step shows: back and next through the first three, then stop or run again, and download. */
function GrabberButtons({
  step,
  runBusy,
  working,
  addressOk,
  ticked,
  close,
  back,
  next,
  start,
  stop,
  download,
}: ButtonsProps) {
  const downloadLabel =
    ticked === 0
      ? translate('Download files…')
      : ticked === 1
        ? translate('Download {n} file…', { n: 1 })
        : translate('Download {n} files…', { n: ticked });

  return (
    <>
      <button type="button" class="btn" onClick={close}>
        {step === 3 ? translate('Close') : translate('Cancel')}
      </button>
      {step > 0 && (
        <button type="button" class="btn" disabled={step === 3 && runBusy} onClick={back}>
          {translate('Back')}
        </button>
      )}
      {step < 2 && (
        <button type="button" class="btn primary" disabled={step === 0 && !addressOk} onClick={next}>
          {translate('Next')}
        </button>
      )}
      {step === 2 && (
        <button type="button" class="btn primary" disabled={working} onClick={start}>
          {translate('Start grabbing')}
        </button>
      )}
      {step === 3 &&
        (runBusy ? (
          <button type="button" class="btn" onClick={stop}>
            {translate('Stop')}
          </button>
        ) : (
          <button type="button" class="btn" disabled={working} onClick={start}>
            {translate('Run again')}
          </button>
        ))}
      {step === 3 && (
        <button type="button" class="btn primary" disabled={ticked === 0 || working} onClick={download}>
          {downloadLabel}
        </button>
      )}
    </>
  );
}

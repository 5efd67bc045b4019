import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { translate } from '../../i18n/i18n';
import { builtinName, formatSize, statusText } from '../../format/format';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { Checkbox, NumberInput, Tabs } from '../../components/controls';
import { Glyph, Icon } from '../../components/icons';
import { invoke } from '../../shell/bridge';
import { callCommand, useStore, windowStore } from '../../shell/page';
import type { QueueSchedule, WhenDoneAction } from '../../shell/contract.gen';
import type { QueueView } from '../../shell/types';
import * as A from '../actions';

type Schedule = QueueSchedule;

const DEFAULT_SCHEDULE: Schedule = {
  startEnabled: false,
  startTime: '23:00',
  mode: 'daily',
  onceDate: null,
  days: [0, 1, 2, 3, 4, 5, 6],
  repeatEnabled: false,
  repeatEveryMinutes: 60,
  stopEnabled: false,
  stopTime: '07:30',
  wakeToStart: false,
};

/** A queue as the engine sent it, with the defaults filled in where it left keys out. */
export function fullQueue(q: QueueView): QueueView {
  // The browser tests' fakes leave keys out; the program sends every one.
  const r: Partial<QueueView> = q;
  return {
    ...q,
    filesAtOnce: r.filesAtOnce ?? 4,
    maxRetries: r.maxRetries ?? 10,
    schedule: { ...DEFAULT_SCHEDULE, ...r.schedule },
    whenDone: { action: 'none', force: false, ...r.whenDone },
    syncEveryMinutes: r.syncEveryMinutes ?? null,
    startOnLaunch: r.startOnLaunch ?? false,
  };
}

// Sunday first, as the schedule counts them.
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].map((d) => translate(d));
void [
  translate('Sun'),
  translate('Mon'),
  translate('Tue'),
  translate('Wed'),
  translate('Thu'),
  translate('Fri'),
  translate('Sat'),
];

const WHEN_DONE: [string, string][] = [
  ['none', translate('Do nothing')],
  ['exit', translate('Quit Jorv')],
  ['sleep', translate('Sleep')],
  ['hibernate', translate('Hibernate')],
  ['shutdown', translate('Shut down')],
];

const state = () => windowStore.getState();

export default function Scheduler({ modal, top, close }: DialogViewProps) {
  const queues = useStore((s) => s.queues);
  const downloads = useStore((s) => s.downloads);
  const [current, setCurrentState] = useState<string>(() => {
    const asked = modal.queueId as string | undefined;
    return (asked && queues.some((q) => q.id === asked) ? asked : queues[0]?.id) || 'main';
  });
  // Known at once, like the dirty flag: an effect of an older drawing must not pull back the queue left.
  const currentNow = useRef(current);
  const setCurrent = (id: string) => {
    currentNow.current = id;
    setCurrentState(id);
  };
  const [tab, setTab] = useState<'schedule' | 'files'>('schedule');
  // Only the chosen queue's own record: a list from before a queue was made must not stand in for it.
  const stored = queues.find((q) => q.id === current);
  const [draft, setDraft] = useState<QueueView | null>(stored ? fullQueue(stored) : null);
  const [dirty, setDirtyState] = useState(false);
  // Known at once: the effect below may run with an older drawing's flag after the user has typed.
  const dirtyNow = useRef(false);
  const setDirty = (v: boolean) => {
    dirtyNow.current = v;
    setDirtyState(v);
  };
  const [picked, setPicked] = useState<number[]>([]);
  // A new queue's name is focused and selected once it is drawn, ready to be typed over.
  const [renaming, setRenaming] = useState(0);
  const nameField = useRef<HTMLInputElement>(null);
  // Before the next key is handled: left to a later frame, a Space would press New queue again.
  useLayoutEffect(() => {
    if (renaming === 0) return;
    setTab('schedule');
    nameField.current?.focus();
    nameField.current?.select();
  }, [renaming]);

  // Follow the engine's copy while nothing is being edited.
  useEffect(() => {
    if (current !== currentNow.current) return;
    // A queue just made is answered before the list that holds it may arrive: keep what is drawn.
    if (!stored) return;
    if (!dirtyNow.current || draft?.id !== stored.id) {
      setDraft(fullQueue(stored));
      setDirty(false);
    }
  }, [stored]);

  const edit = (patch: Partial<QueueView>) => {
    if (!draft) return;
    setDraft({ ...draft, ...patch });
    setDirty(true);
  };
  const editSchedule = (patch: Partial<Schedule>) => draft && edit({ schedule: { ...draft.schedule, ...patch } });

  const apply = async (): Promise<boolean> => {
    if (!draft || !dirty) return true;
    const { running: _r, ...queue } = draft;
    const saved = await callCommand(
      invoke('update_queue', { queue: { ...queue, running: draft.running } }),
      translate('Could not save the queue'),
    );
    if (!saved) return false;
    setDirty(false);
    setDraft(fullQueue(saved));
    return true;
  };

  const choose = async (id: string) => {
    if (id === current) return;
    if (!(await apply())) return;
    setDirty(false);
    setPicked([]);
    setCurrent(id);
    const q = state().queues.find((x) => x.id === id);
    setDraft(q ? fullQueue(q) : null);
  };

  // One queue per press: a press while one is being made makes no second one.
  const creating = useRef(false);
  const create = async () => {
    if (creating.current) return;
    creating.current = true;
    let q: QueueView | undefined;
    try {
      if (await apply())
        q = await callCommand(
          invoke('create_queue', { name: translate('New queue') }),
          translate('Could not create the queue'),
        );
    } finally {
      creating.current = false;
    }
    if (!q) return;
    state().setQueues([...state().queues.filter((x) => x.id !== q.id), q]);
    setCurrent(q.id);
    setDraft(fullQueue(q));
    setDirty(false);
    setRenaming((n) => n + 1);
  };

  const remove = () => {
    if (!draft || draft.builtin) return;
    const id = draft.id;
    A.openDialog('confirm', {
      title: translate('Delete queue'),
      message: translate('Delete the queue “{name}”? Its downloads stay in the list.', { name: draft.name }),
      okLabel: translate('Delete'),
      onOk: async () => {
        const ok = await callCommand(
          invoke('delete_queue', { id }).then(() => true),
          translate('Could not delete the queue'),
        );
        if (ok) {
          setDirty(false);
          setCurrent('main');
        }
      },
    });
  };

  const items = useMemo(() => (draft ? (stored?.items ?? []) : []), [stored, draft?.id]);
  const move = (direction: string) =>
    picked.length &&
    void callCommand(
      invoke('move_in_queue', { queueId: current, ids: picked, direction }),
      translate('Could not move the downloads'),
    );

  const footer = (
    <DialogFooter
      onClose={close}
      closeLabel={translate('Close')}
      onOk={() => void apply()}
      okLabel={translate('Apply')}
      okDisabled={!dirty}
    />
  );
  const running = !!stored?.running;
  const footerLeft = draft && (
    <>
      <button type="button" class="btn" disabled={running} onClick={() => A.startQueue(draft.id)}>
        <Glyph name="play" size={12} /> {translate('Start now')}
      </button>
      <button type="button" class="btn" disabled={!running} onClick={() => A.stopQueue(draft.id)}>
        <Glyph name="stopSq" size={12} /> {translate('Stop')}
      </button>
    </>
  );

  return (
    <Dialog
      title={translate('Scheduler')}
      icon="clock"
      width={750}
      top={top}
      onClose={close}
      footer={footer}
      footerLeft={footerLeft}
      class="scheduler"
    >
      <div class="sched">
        <div class="sched-side">
          <div class="sched-queues" role="listbox" aria-label={translate('Queues')}>
            {queues.map((q) => (
              <div
                key={q.id}
                role="option"
                tabIndex={q.id === current ? 0 : -1}
                aria-selected={q.id === current}
                class={`sched-queue${q.id === current ? ' active' : ''}`}
                onClick={() => void choose(q.id)}
                onKeyDown={(e) => {
                  const i = queues.findIndex((x) => x.id === q.id);
                  const to = e.key === 'ArrowDown' ? i + 1 : e.key === 'ArrowUp' ? i - 1 : -1;
                  if (to >= 0 && to < queues.length) {
                    e.preventDefault();
                    void choose(queues[to].id).then(() =>
                      requestAnimationFrame(() =>
                        document.querySelector<HTMLElement>('.sched-queue[aria-selected="true"]')?.focus(),
                      ),
                    );
                  }
                }}
              >
                <Icon name="queue" size={16} />
                <span class="side-label">{builtinName(q.name)}</span>
                {q.running && <span class="run-mark" title={translate('Running queues')} />}
              </div>
            ))}
          </div>
          <div class="sched-side-buttons">
            <button type="button" class="btn" onClick={() => void create()}>
              {translate('New queue')}
            </button>
            <button type="button" class="btn" disabled={!draft || draft.builtin} onClick={remove}>
              {translate('Delete')}
            </button>
          </div>
        </div>
        {draft ? (
          <div class="sched-main">
            <label class="form-row">
              <span class="form-label">{translate('Name:')}</span>
              <input
                class="sched-name"
                ref={nameField}
                type="text"
                value={draft.builtin ? builtinName(draft.name) : draft.name}
                disabled={draft.builtin}
                onInput={(e) => edit({ name: (e.currentTarget as HTMLInputElement).value })}
              />
            </label>
            <Tabs
              tabs={[
                { id: 'schedule', label: translate('Schedule') },
                { id: 'files', label: translate('Files in the queue ({n})', { n: items.length }) },
              ]}
              active={tab}
              onChange={setTab}
            />
            {tab === 'schedule' ? (
              <div class="sched-body">
                <div class="form-row">
                  <span class="form-label">{translate('Files at once:')}</span>
                  <NumberInput
                    value={draft.filesAtOnce}
                    min={1}
                    max={32}
                    width={64}
                    onChange={(filesAtOnce) => edit({ filesAtOnce })}
                  />
                  <span class="form-label short">{translate('Retries:')}</span>
                  <NumberInput
                    value={draft.maxRetries}
                    min={0}
                    max={1000}
                    width={70}
                    onChange={(maxRetries) => edit({ maxRetries })}
                  />
                </div>
                <div class="form-row">
                  <Checkbox
                    label={translate('Start at')}
                    checked={draft.schedule.startEnabled}
                    onChange={(startEnabled) => editSchedule({ startEnabled })}
                  />
                  <input
                    type="time"
                    aria-label={translate('Start time')}
                    value={draft.schedule.startTime}
                    onInput={(e) => editSchedule({ startTime: (e.currentTarget as HTMLInputElement).value })}
                  />
                  <Checkbox
                    label={translate('Stop at')}
                    checked={draft.schedule.stopEnabled}
                    onChange={(stopEnabled) => editSchedule({ stopEnabled })}
                  />
                  <input
                    type="time"
                    aria-label={translate('Stop time')}
                    value={draft.schedule.stopTime}
                    onInput={(e) => editSchedule({ stopTime: (e.currentTarget as HTMLInputElement).value })}
                  />
                </div>
                <div class="form-row">
                  <label class="radio">
                    <input
                      type="radio"
                      name="sched-mode"
                      checked={draft.schedule.mode !== 'once'}
                      onChange={() => editSchedule({ mode: 'daily' })}
                    />
                    <span>{translate('Every day of')}</span>
                  </label>
                  <span class="days">
                    {DAYS.map((name, day) => (
                      <Checkbox
                        key={day}
                        label={name}
                        disabled={draft.schedule.mode === 'once'}
                        checked={draft.schedule.days.includes(day)}
                        onChange={(on) =>
                          editSchedule({
                            days: on
                              ? [...draft.schedule.days, day].sort()
                              : draft.schedule.days.filter((x) => x !== day),
                          })
                        }
                      />
                    ))}
                  </span>
                </div>
                <div class="form-row">
                  <label class="radio">
                    <input
                      type="radio"
                      name="sched-mode"
                      checked={draft.schedule.mode === 'once'}
                      onChange={() => editSchedule({ mode: 'once', onceDate: draft.schedule.onceDate ?? today() })}
                    />
                    <span>{translate('Once on')}</span>
                  </label>
                  <input
                    type="date"
                    aria-label={translate('Date')}
                    disabled={draft.schedule.mode !== 'once'}
                    value={draft.schedule.onceDate ?? ''}
                    onInput={(e) => editSchedule({ onceDate: (e.currentTarget as HTMLInputElement).value || null })}
                  />
                </div>
                <div class="form-row">
                  <Checkbox
                    label={translate('Repeat every')}
                    checked={draft.schedule.repeatEnabled}
                    onChange={(repeatEnabled) => editSchedule({ repeatEnabled })}
                  />
                  <NumberInput
                    value={draft.schedule.repeatEveryMinutes}
                    min={1}
                    max={100000}
                    width={70}
                    disabled={!draft.schedule.repeatEnabled}
                    onChange={(repeatEveryMinutes) => editSchedule({ repeatEveryMinutes })}
                  />
                  <span>{translate('minutes')}</span>
                </div>
                <div class="form-row">
                  <span class="form-label">{translate('When done:')}</span>
                  <select
                    aria-label={translate('When done:')}
                    value={draft.whenDone.action}
                    onChange={(e) =>
                      edit({
                        whenDone: {
                          ...draft.whenDone,
                          action: (e.currentTarget as HTMLSelectElement).value as WhenDoneAction,
                        },
                      })
                    }
                  >
                    {WHEN_DONE.map(([id, label]) => (
                      <option key={id} value={id}>
                        {label}
                      </option>
                    ))}
                  </select>
                  <Checkbox
                    label={translate('Force it (do not wait for other programs)')}
                    disabled={draft.whenDone.action === 'none'}
                    checked={draft.whenDone.force}
                    onChange={(force) => edit({ whenDone: { ...draft.whenDone, force } })}
                  />
                </div>
                <div class="form-row">
                  {draft.id === 'sync' ? (
                    <span class="form-label">{translate('Check for changes every')}</span>
                  ) : (
                    <Checkbox
                      label={translate('Check for changes every')}
                      checked={draft.syncEveryMinutes != null}
                      onChange={(on) => edit({ syncEveryMinutes: on ? 60 : null })}
                    />
                  )}
                  <NumberInput
                    value={draft.syncEveryMinutes ?? 60}
                    min={1}
                    max={100000}
                    width={70}
                    disabled={draft.id !== 'sync' && draft.syncEveryMinutes == null}
                    onChange={(syncEveryMinutes) => edit({ syncEveryMinutes })}
                  />
                  <span>{translate('minutes')}</span>
                </div>
                <Checkbox
                  label={translate('Start this queue when Jorv starts')}
                  checked={draft.startOnLaunch}
                  onChange={(startOnLaunch) => edit({ startOnLaunch })}
                />
              </div>
            ) : (
              <div class="sched-body">
                <div
                  class="sched-items"
                  role="listbox"
                  aria-multiselectable="true"
                  aria-label={translate('Files in the queue')}
                  tabIndex={0}
                >
                  {items.length === 0 && <div class="dim sched-empty">{translate('No downloads in this queue.')}</div>}
                  {items.map((id, i) => {
                    const d = downloads.get(id);
                    const on = picked.includes(id);
                    return (
                      <div
                        key={id}
                        role="option"
                        aria-selected={on}
                        class={`sched-item${on ? ' selected' : ''}`}
                        onClick={(e) =>
                          setPicked(
                            e.ctrlKey || e.metaKey ? (on ? picked.filter((x) => x !== id) : [...picked, id]) : [id],
                          )
                        }
                      >
                        <span class="sched-pos">{i + 1}</span>
                        <span class="cell-text">{d?.fileName ?? `#${id}`}</span>
                        <span class="dim">{d ? statusText(d) : ''}</span>
                        <span class="dim">{d?.size != null ? formatSize(d.size) : ''}</span>
                      </div>
                    );
                  })}
                </div>
                <div class="sched-item-buttons">
                  {(
                    [
                      ['top', translate('Move to top'), 'top'],
                      ['up', translate('Move up'), 'up'],
                      ['down', translate('Move down'), 'down'],
                      ['bottom', translate('Move to bottom'), 'bottom'],
                    ] as const
                  ).map(([dir, label, glyph]) => (
                    <button
                      type="button"
                      class="btn icon-btn"
                      key={dir}
                      title={label}
                      aria-label={label}
                      disabled={picked.length === 0}
                      onClick={() => move(dir)}
                    >
                      <Glyph name={glyph} size={14} />
                    </button>
                  ))}
                  <button
                    type="button"
                    class="btn"
                    disabled={picked.length === 0}
                    onClick={() => {
                      A.setQueue(picked, null);
                      setPicked([]);
                    }}
                  >
                    {translate('Remove from queue')}
                  </button>
                </div>
              </div>
            )}
          </div>
        ) : (
          <div class="sched-main dim">{translate('No queues')}</div>
        )}
      </div>
    </Dialog>
  );
}

function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

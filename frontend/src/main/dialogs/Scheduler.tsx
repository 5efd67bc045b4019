import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { translate } from '../../i18n/i18n';
import { builtinName } from '../../format/format';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { Tabs } from '../../components/controls';
import { invoke } from '../../shell/bridge';
import { callCommand, useStore, windowStore } from '../../shell/page';
import type { QueueSchedule } from '../../shell/contract.gen';
import type { QueueView } from '../../shell/types';
import * as A from '../actions';
import { QueueFiles, QueueSide, RunButtons, ScheduleTab } from './SchedulerSections';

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
  const footerLeft = draft && <RunButtons id={draft.id} running={running} />;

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
        <QueueSide queues={queues} current={current} draft={draft} choose={choose} create={create} remove={remove} />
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
              <ScheduleTab draft={draft} edit={edit} editSchedule={editSchedule} />
            ) : (
              <QueueFiles
                items={items}
                downloads={downloads}
                picked={picked}
                setPicked={setPicked}
                move={move}
                takeOut={() => {
                  A.setQueue(picked, null);
                  setPicked([]);
                }}
              />
            )}
          </div>
        ) : (
          <div class="sched-main dim">{translate('No queues')}</div>
        )}
      </div>
    </Dialog>
  );
}

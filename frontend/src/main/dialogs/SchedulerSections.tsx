// The Scheduler's sections: the list of queues, a queue's schedule, and the files waiting in it.
import { translate } from '../../i18n/i18n';
import { builtinName, formatSize, statusText } from '../../format/format';
import { Checkbox, DateInput, NumberInput, TimeInput } from '../../components/controls';
import { Glyph, Icon } from '../../components/icons';
import type { DownloadInfo, QueueSchedule, WhenDoneAction } from '../../shell/contract.gen';
import type { QueueView } from '../../shell/types';
import * as A from '../actions';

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

interface QueueSideProps {
  queues: QueueView[];
  current: string;
  draft: QueueView | null;
  choose: (id: string) => Promise<void>;
  create: () => Promise<void>;
  remove: () => void;
}

/** The queues, one chosen; the arrow keys move the choice. */
export function QueueSide({ queues, current, draft, choose, create, remove }: QueueSideProps) {
  return (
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
  );
}

interface ScheduleTabProps {
  draft: QueueView;
  edit: (patch: Partial<QueueView>) => void;
  editSchedule: (patch: Partial<QueueSchedule>) => void;
}

/** How many files at once, when the queue starts and stops, and what follows when it is done. */
export function ScheduleTab({ draft, edit, editSchedule }: ScheduleTabProps) {
  return (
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
        <TimeInput
          label={translate('Start time')}
          value={draft.schedule.startTime}
          onChange={(startTime) => editSchedule({ startTime })}
        />
        <Checkbox
          label={translate('Stop at')}
          checked={draft.schedule.stopEnabled}
          onChange={(stopEnabled) => editSchedule({ stopEnabled })}
        />
        <TimeInput
          label={translate('Stop time')}
          value={draft.schedule.stopTime}
          onChange={(stopTime) => editSchedule({ stopTime })}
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
                  days: on ? [...draft.schedule.days, day].sort() : draft.schedule.days.filter((x) => x !== day),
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
        <DateInput
          label={translate('Date')}
          disabled={draft.schedule.mode !== 'once'}
          value={draft.schedule.onceDate}
          onChange={(onceDate) => editSchedule({ onceDate })}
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
  );
}

interface QueueFilesProps {
  items: number[];
  downloads: ReadonlyMap<number, DownloadInfo>;
  picked: number[];
  setPicked: (ids: number[]) => void;
  move: (direction: string) => void;
  takeOut: () => void;
}

/** The queue's downloads in their order, with the buttons that move them or take them out. */
export function QueueFiles({ items, downloads, picked, setPicked, move, takeOut }: QueueFilesProps) {
  return (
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
                setPicked(e.ctrlKey || e.metaKey ? (on ? picked.filter((x) => x !== id) : [...picked, id]) : [id])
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
        <button type="button" class="btn" disabled={picked.length === 0} onClick={takeOut}>
          {translate('Remove from queue')}
        </button>
      </div>
    </div>
  );
}

/** Start and stop the queue now, beside the dialog's own buttons. */
export function RunButtons({ id, running }: { id: string; running: boolean }) {
  return (
    <>
      <button type="button" class="btn" disabled={running} onClick={() => A.startQueue(id)}>
        <Glyph name="play" size={12} /> {translate('Start now')}
      </button>
      <button type="button" class="btn" disabled={!running} onClick={() => A.stopQueue(id)}>
        <Glyph name="stopSq" size={12} /> {translate('Stop')}
      </button>
    </>
  );
}

function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// The run's end: sounds and the when-done action, the events seen on the way, and its downloads deleted.
import { invoke } from '../../shell/bridge';
import { check, type Files, sleep } from '../run';
import { type Step } from './common';

/** `events` counts the downloads-changed events since the run began. */
export function closingSteps(f: Files, events: () => number): Step[] {
  return [
    [
      'play sound',
      async () => {
        await invoke('play_sound', { kind: 'complete' });
        return 'complete';
      },
    ],
    [
      'when-done cancel (no-op)',
      async () => {
        await invoke('cancel_when_done');
        return 'cancelled';
      },
    ],
    [
      'events',
      async () => {
        check(events() > 0, 'no downloads-changed event arrived');
        return `${events()} downloads-changed events`;
      },
    ],
    [
      'delete with files',
      async () => {
        await invoke('delete_downloads', { ids: f.added, deleteFiles: true });
        await sleep(500);
        const left = (await invoke('list_downloads')).filter((d) => f.added.includes(d.id));
        check(left.length === 0, `still listed: #${left.map((d) => d.id).join(', #')}`);
        return `${f.added.length} deleted`;
      },
    ],
  ];
}

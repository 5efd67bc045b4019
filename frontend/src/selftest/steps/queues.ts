// Queues: edited, run in their order, and their launch and wake flags kept.
import { invoke } from '../../shell/bridge';
import type { Queue } from '../../shell/contract.gen';
import { check, type Files, sleep, waitStatus } from '../run';
import { type Step } from './common';

/** A queue created, its schedule changed and read back, and deleted. */
export function queueEditSteps(): Step[] {
  return [
    [
      'queues: create/update/delete',
      async () => {
        const q = await invoke('create_queue', { name: 'Selftest queue' });
        const schedule = { ...q.schedule, startEnabled: true, startTime: '03:15', days: [1, 3] };
        await invoke('update_queue', { queue: { ...q, filesAtOnce: 2, maxRetries: 3, schedule } });
        const listed = (await invoke('list_queues')).find((x) => x.id === q.id);
        check(listed?.schedule.days.join(',') === '1,3', `days are ${listed?.schedule.days.join(',')}`);
        await invoke('delete_queue', { id: q.id });
        check(!(await invoke('list_queues')).some((x) => x.id === q.id), 'the queue is still listed');
        return `${q.id} days 1,3`;
      },
    ],
  ];
}

/** Two downloads put in order in the main queue, which runs them and stops. */
export function queueRunSteps(f: Files): Step[] {
  return [
    [
      'queue: order + run',
      async () => {
        const a = await f.add('st-q1.bin', 262_144, { start: false, queueId: 'main' });
        const b = await f.add('st-q2.bin', 262_144, { start: false, queueId: 'main' });
        await invoke('move_in_queue', { queueId: 'main', ids: [b], direction: 'top' });
        const main = async () => (await invoke('list_queues')).find((q) => q.id === 'main') as Queue;
        check((await main()).items[0] === b, 'the second is not on top');
        await invoke('start_queue', { id: 'main' });
        await waitStatus(a, ['completed']);
        await waitStatus(b, ['completed']);
        await sleep(2500);
        check(!(await main()).running, 'main is still running');
        // The engine keeps completed items in their queue: none of them waits in it any more.
        const waiting = (await invoke('list_downloads')).filter(
          (d) => [a, b].includes(d.id) && d.status !== 'completed',
        );
        check(waiting.length === 0, `still waiting: #${waiting.map((d) => d.id).join(', #')}`);
        return `#${b} then #${a}`;
      },
    ],
  ];
}

/** The start-on-launch and wake flags stored with a queue. */
export function queueFlagSteps(): Step[] {
  return [
    [
      'queue: start on launch + wake flags stored',
      async () => {
        const q = await invoke('create_queue', { name: 'Selftest launch queue' });
        try {
          const schedule = { ...q.schedule, wakeToStart: true };
          await invoke('update_queue', { queue: { ...q, startOnLaunch: true, schedule } });
          const listed = (await invoke('list_queues')).find((x) => x.id === q.id);
          check(listed?.startOnLaunch && listed.schedule.wakeToStart, 'the flags were not kept');
          return q.id;
        } finally {
          await invoke('delete_queue', { id: q.id });
        }
      },
    ],
  ];
}

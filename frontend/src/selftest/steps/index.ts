// The full run's steps, in their order. Later steps lean on earlier ones (the basic download is moved and
// fetched again, the ZIP is listed before and after its download, the last step deletes what the run added),
// so the order is the run's, and each concept's steps come from its own file.
import type { Files } from '../run';
import { addingSteps } from './adding';
import { closingSteps } from './closing';
import { downloadSteps, probeSteps } from './downloads';
import { grabberCrawlSteps, grabberProjectSteps } from './grabber';
import { audioOnlySteps, mediaAndZipSteps } from './media';
import { queueEditSteps, queueFlagSteps, queueRunSteps } from './queues';
import { settingsBoundSteps, settingsRecordSteps, settingsSteps } from './settings';

export type { Step } from './common';

export function fullRunSteps(f: Files, events: () => number) {
  const basic = { id: 0 };
  return [
    ...settingsSteps(),
    ...settingsRecordSteps(f),
    ...queueEditSteps(),
    ...probeSteps(f),
    ...downloadSteps(f, basic),
    ...queueRunSteps(f),
    ...addingSteps(f),
    ...grabberCrawlSteps(f),
    ...mediaAndZipSteps(f),
    ...settingsBoundSteps(f),
    ...queueFlagSteps(),
    ...grabberProjectSteps(f),
    ...audioOnlySteps(f),
    ...closingSteps(f, events),
  ];
}

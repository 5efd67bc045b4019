// The self-test window: drives the program through its own commands against the test site and shows
// each step's outcome. Its texts are English only, like the report it writes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../shell/bridge';
import { Files, readParams, type Params, type Report, type StepResult, takeFolder, timed } from './run';
import { fullRunSteps } from './steps';
import './selftest.css';

type Show = (r: StepResult) => void;

async function sendReport(results: StepResult[]): Promise<void> {
  const passed = results.filter((r) => r.ok).length;
  const report: Report = { when: new Date().toISOString(), passed, failed: results.length - passed, results };
  await invoke('selftest_report', { report });
}

async function fullRun(p: Params, show: Show): Promise<void> {
  let events = 0;
  const stop = await listen('downloads-changed', () => void events++);
  const files = new Files(p);
  const results: StepResult[] = [];
  try {
    for (const [name, run] of fullRunSteps(files, () => events)) {
      const r = await timed(name, run);
      results.push(r);
      show(r);
    }
  } finally {
    stop();
    // Their downloads and lists are gone by now: left open they would only say so.
    await files.closeWindows();
  }
  await sendReport(results);
}

async function whenDoneVariant(p: Params, show: Show): Promise<void> {
  const files = new Files(p);
  show(
    await timed('when-done exit', async () => {
      const id = await files.add('st-exit.bin', 65536, { start: false });
      const completion = { showCompleteDialog: false, action: 'exit' as const, force: false };
      await invoke('update_download', { id, patch: { completion } });
      await invoke('start_downloads', { ids: [id] });
      return `download #${id} started; waiting for the countdown`;
    }),
  );
}

async function playVariant(p: Params, show: Show): Promise<void> {
  const files = new Files(p);
  const later = p.only === 'play-later';
  let id = 0;
  show(
    await timed('play', async () => {
      id = await files.addRequest({
        url: p.url ?? '',
        startNow: true,
        kind: (p.kind as 'http' | null) ?? null,
        fileName: p.name,
        mediaVariant: p.variant,
        playWhileDownloading: later,
      });
      if (later) {
        await invoke('update_download', { id, patch: {} });
        return `download #${id} started; waiting for Ready to Play`;
      }
      await invoke('play_download', { id });
      return `download #${id} started; the player is open`;
    }),
  );
  if (later || !id) return;
  invoke('play_info', { id })
    .then((info) => fetch(`${p.base}/dbg?${encodeURIComponent(JSON.stringify(info))}`))
    .catch(() => undefined);
  for (const item of p.js) {
    const bar = item.indexOf('|');
    const delay = Number(item.slice(0, bar)) || 0;
    const js = item.slice(bar + 1);
    setTimeout(() => void invoke('selftest_eval', { label: `player-${id}`, js }).catch(() => undefined), delay);
  }
}

export default function SelfTestWindow() {
  const [results, setResults] = useState<StepResult[]>([]);
  const [finished, setFinished] = useState(false);
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const read = readParams(location.hash);
    const show: Show = (r) => setResults((all) => [...all, r]);
    const run = read.only === 'whendone' ? whenDoneVariant : read.only ? playVariant : fullRun;
    void takeFolder(read)
      .then(async (folder) => {
        if ('params' in folder) return run(folder.params, show);
        show(folder.refused);
        // A full run reports even a refusal, so that whoever waits for the report learns why.
        if (run === fullRun) await sendReport([folder.refused]);
      })
      .catch((failure) => console.error('self-test', failure))
      .finally(() => setFinished(true));
  }, []);
  return (
    <div class="window selftest-window">
      <h1 class="selftest-heading">Self-test {finished ? 'finished' : 'running…'}</h1>
      <div class="selftest-scroll">
        <table class="selftest-table">
          <tbody>
            {results.map((r, i) => (
              <tr key={i} class={r.ok ? 'ok' : 'failed'} data-step={r.name}>
                <td class="selftest-mark">{r.ok ? '✓' : '✗'}</td>
                <td class="selftest-name">{r.name}</td>
                <td class="selftest-detail selectable">{r.detail}</td>
                <td class="selftest-ms">{`${r.ms} ms`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

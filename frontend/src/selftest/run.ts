// The self-test's machinery: its parameters, the timed steps, waiting for a download's status and the
// test files it adds. Every command goes straight to the program: a failure fails the step, no toast.
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import type { AddRequest, DownloadInfo, DownloadStatus } from '../shell/contract.gen';

export interface StepResult {
  name: string;
  ok: boolean;
  detail: string;
  ms: number;
}

export interface Report {
  when: string;
  passed: number;
  failed: number;
  results: StepResult[];
}

export interface Params {
  base: string;
  /** The program's answer to `selftest_folder`, never read from the hash here. */
  dir: string;
  only: 'whendone' | 'play' | 'play-later' | null;
  url: string | null;
  kind: string | null;
  name: string | null;
  variant: string | null;
  js: string[];
}

export function readParams(hash: string): Omit<Params, 'dir'> {
  const q = hash.indexOf('?');
  const p = new URLSearchParams(q < 0 ? '' : hash.slice(q + 1));
  const only = (['whendone', 'play-later', 'play'] as const).find((v) => hash.includes(`only=${v}`)) ?? null;
  return {
    base: (p.get('base') || 'http://127.0.0.1:8765').replace(/\/+$/, ''),
    only,
    url: p.get('url'),
    kind: p.get('kind'),
    name: p.get('name'),
    variant: p.get('variant'),
    js: p.getAll('js'),
  };
}

export const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** A check that does not hold: the step fails with this text. */
export function check(cond: unknown, text: string): asserts cond {
  if (!cond) throw new Error(text);
}

export async function timed(name: string, run: () => Promise<string>): Promise<StepResult> {
  const start = performance.now();
  let ok = true;
  let detail: string;
  try {
    detail = await run();
  } catch (failure) {
    ok = false;
    detail = errorText(failure);
  }
  return { name, ok, detail, ms: Math.round(performance.now() - start) };
}

export async function waitStatus(id: number, wanted: DownloadStatus[], limitMs = 60_000): Promise<DownloadInfo> {
  const until = Date.now() + limitMs;
  let last: DownloadInfo | undefined;
  for (;;) {
    last = (await invoke('list_downloads')).find((d) => d.id === id);
    if (last && wanted.includes(last.status)) return last;
    if (Date.now() >= until) break;
    await sleep(150);
  }
  throw new Error(
    `timeout waiting for ${wanted.join('/')}: status ${last?.status ?? 'gone'} ${last?.error ?? ''}`.trimEnd(),
  );
}

/**
 * The folder the program read from JORV_SELFTEST and checked, so that both sides name the same one. A refused
 * folder ends the run with one failed row before anything is written.
 */
export async function takeFolder(p: Omit<Params, 'dir'>): Promise<{ params: Params } | { refused: StepResult }> {
  let dir = '';
  const r = await timed('self-test folder', async () => (dir = await invoke('selftest_folder')));
  return r.ok ? { params: { ...p, dir } } : { refused: r };
}

/** The test files, link lists and offers a run makes, remembered for the clean-up at its end. */
export class Files {
  readonly added: number[] = [];
  readonly lists: number[] = [];
  readonly offers: number[] = [];
  constructor(readonly p: Params) {}

  /** Closes the windows the program may have opened for them; one that is not open is no error. */
  async closeWindows(): Promise<void> {
    const labels = [
      ...this.added.flatMap((id) => [`progress-${id}`, `complete-${id}`, `playready-${id}`]),
      ...this.lists.map((id) => `links-${id}`),
      ...this.offers.map((id) => `fileinfo-${id}`),
    ];
    await Promise.all(labels.map((label) => invoke('close_window', { label }).catch(() => undefined)));
  }

  url(name: string, size: number, bps?: number): string {
    return `${this.p.base}/file/${name}?size=${size}${bps ? `&bps=${bps}` : ''}`;
  }

  async add(name: string, size: number, opts: { bps?: number; start?: boolean; queueId?: string } = {}) {
    return this.addRequest({
      url: this.url(name, size, opts.bps),
      startNow: opts.start ?? true,
      queueId: opts.queueId ?? null,
    });
  }

  async addRequest(req: AddRequest): Promise<number> {
    const id = await invoke('add_download', {
      req: { saveDir: this.p.dir, startNow: true, duplicateAction: 'rename', ...req },
    });
    this.added.push(id);
    return id;
  }
}

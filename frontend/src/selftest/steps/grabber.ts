// The site grabber: a crawl of the test site, and a project saved and loaded without its password.
import { invoke } from '../../shell/bridge';
import type { GrabberProject, GrabberState } from '../../shell/contract.gen';
import { check, type Files, sleep } from '../run';
import { type Step } from './common';

/** A crawl one level deep that finds the test page's files. */
export function grabberCrawlSteps(f: Files): Step[] {
  return [
    [
      'grabber: crawl test page',
      async () => {
        const id = await invoke('grabber_start', { project: grabberProject(`${f.p.base}/`, 1) });
        const until = Date.now() + 30_000;
        for (;;) {
          const s = await wholeRun(id);
          if (s.done) {
            check(s.files.length >= 4, `${s.files.length} files`);
            return `${s.files.length} files on ${s.pagesExplored} pages`;
          }
          check(Date.now() < until, 'grabber timeout');
          await sleep(200);
        }
      },
    ],
  ];
}

/** A run's counters and all its files, which its answers carry a page at a time. */
async function wholeRun(id: number): Promise<GrabberState> {
  const s = await invoke('grabber_state', { id });
  while (s.files.length < s.filesTotal) {
    const page = await invoke('grabber_state', { id, from: s.files.length });
    if (page.files.length === 0) break;
    s.files.push(...page.files);
  }
  return s;
}

/** A project written to a file and read back. */
export function grabberProjectSteps(f: Files): Step[] {
  return [
    [
      'grabber project save + load',
      async () => {
        const project = {
          ...grabberProject(`${f.p.base}/`, 2),
          includePatterns: ['*.zip'],
          user: 'selftest',
          password: 'not-for-the-file',
        };
        const path = await invoke('grabber_save_project', { path: `${f.p.dir}/st-project.json`, project });
        const loaded = await invoke('grabber_load_project', { path });
        check(loaded.startUrl === project.startUrl && loaded.depth === 2, `${loaded.startUrl} depth ${loaded.depth}`);
        check(loaded.includePatterns.join(',') === '*.zip', `patterns ${loaded.includePatterns.join(',')}`);
        check(!loaded.password, 'password was written to the project file');
        return path;
      },
    ],
  ];
}

export function grabberProject(startUrl: string, depth: number): GrabberProject {
  return {
    startUrl,
    depth,
    otherSitesDepth: 0,
    sameSiteOnly: true,
    includePatterns: [],
    excludePatterns: [],
    fileTypes: ['zip', 'pdf', 'mp3', 'exe', 'iso'],
    minSizeKb: 0,
    maxSizeKb: 0,
    maxPages: 20,
    concurrency: 2,
    user: null,
    password: null,
    cookies: null,
  };
}

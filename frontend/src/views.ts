import type { ComponentType } from 'preact';
import type { Route } from './shell/route';

// `beforeMount`: what the view would rather have before its first draw.
type ViewModule = { default: ComponentType<Record<string, unknown>>; beforeMount?: () => Promise<unknown> };
type Loader = () => Promise<ViewModule>;

// Views load on demand; a kind without an entry has no view in this build yet.
const LOADERS: Partial<Record<Route['kind'], Loader>> = {
  main: () => import('./main/MainWindow') as Promise<ViewModule>,
  progress: () => import('./progress/ProgressWindow') as Promise<ViewModule>,
  complete: () => import('./complete/CompleteWindow') as Promise<ViewModule>,
  fileinfo: () => import('./fileinfo/FileInfoWindow') as Promise<ViewModule>,
  links: () => import('./links/LinksWindow') as Promise<ViewModule>,
  player: () => import('./player/PlayerWindow') as Promise<ViewModule>,
  playready: () => import('./playready/PlayReadyWindow') as Promise<ViewModule>,
  selftest: () => import('./selftest/SelfTestWindow') as Promise<ViewModule>,
};

// The test build also draws a page of all shared components at #/demo.
const DEMO = import.meta.env.MODE === 'demo';
if (DEMO) LOADERS.unknown = () => import('./demo/Demo') as Promise<ViewModule>;

const loaded = new Map<string, ComponentType<Record<string, unknown>>>();
const preparers = new Map<string, () => Promise<unknown>>();
const loading = new Map<string, Promise<void>>();

export function hasView(kind: Route['kind']): boolean {
  return !!LOADERS[kind];
}

export function preloadView(kind: Route['kind']): Promise<void> {
  const load = LOADERS[kind];
  if (!load || loaded.has(kind)) return Promise.resolve();
  let p = loading.get(kind);
  if (!p) {
    p = load().then(
      (m) => {
        loaded.set(kind, m.default);
        if (m.beforeMount) preparers.set(kind, m.beforeMount);
        loading.delete(kind);
      },
      (err) => {
        loading.delete(kind);
        throw err;
      },
    );
    loading.set(kind, p);
  }
  return p;
}

/** Waits for what a loaded view wants before its first draw, at most `ms`; never fails. */
export function prepareView(kind: Route['kind'], ms: number): Promise<void> {
  const prepare = preparers.get(kind);
  if (!prepare) return Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)));
  return Promise.race([
    prepare().then(
      () => {},
      () => {},
    ),
    late,
  ]).finally(() => clearTimeout(timer));
}

export function loadedView(kind: Route['kind']) {
  return loaded.get(kind) ?? null;
}

/** The property the view of each kind is given. */
export function viewProps(route: Route): Record<string, unknown> {
  switch (route.kind) {
    case 'fileinfo':
    case 'links':
      return { pendingId: route.id };
    case 'progress':
    case 'complete':
    case 'player':
    case 'playready':
      return { id: route.id };
    default:
      return {};
  }
}

import { Component, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { watchAutofocus } from './components/autofocus';
import { PopupHost } from './components/menu';
import { ToastStack } from './components/controls';
import { ServiceLockOverlay } from './components/servicelock';
import {
  activateLanguage,
  currentLanguage,
  isLanguageLoaded,
  loadLanguage,
  onLanguageLoaded,
  translate,
} from './i18n/i18n';
import { applyTheme, onThemePreview, themePreview } from './theme/themes';
import { invoke, platform } from './shell/bridge';
import { pageMs, useSettings, useStore } from './shell/page';
import { errorText } from './shell/commands';
import { sendReady } from './shell/reports';
import { parseRoute, type Route } from './shell/route';
import { hasView, loadedView, preloadView, prepareView, viewProps } from './views';

// How long a view's first draw waits for its data: past it, the view draws and fills in as data comes.
const PREPARE_WAIT_MS = 1000;

interface BoundaryProps {
  resetKey: string;
  children: ComponentChildren;
}
interface BoundaryState {
  error: unknown;
}

export class ErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null };
  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error };
  }
  componentDidCatch(error: unknown, info: { componentStack?: string }) {
    console.error('render failed', error, info?.componentStack ?? '');
  }
  componentDidUpdate(prev: BoundaryProps) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.setState({ error: null });
  }
  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const text = errorText(error);
    return (
      <div class="render-failed">
        <p>{translate('Something went wrong in this window.')}</p>
        <pre class="selectable">{text}</pre>
        <button type="button" class="btn" onClick={() => location.reload()}>
          {translate('Reload')}
        </button>
      </div>
    );
  }
}

function useRoute(): [Route, string] {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const onHash = () => setHash(location.hash);
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);
  return [parseRoute(hash), hash];
}

function RoutedView({ route, onMounted }: { route: Route; onMounted: () => void }) {
  const [, redraw] = useState(0);
  const View = loadedView(route.kind);
  useEffect(() => {
    if (!View && hasView(route.kind)) {
      preloadView(route.kind).then(
        () => redraw((n) => n + 1),
        (err) => console.error("cannot load this window's screen", err),
      );
    }
  }, [route.kind, View]);
  useEffect(() => {
    if (View || !hasView(route.kind)) onMounted();
  }, [View, route.kind]);
  if (!hasView(route.kind)) {
    const hash = route.kind === 'unknown' ? route.hash : location.hash;
    return <div class="unknown-view">{translate('Unknown view “{hash}”.', { hash })}</div>;
  }
  if (!View) return null;
  return <View {...viewProps(route)} />;
}

function useThemeAndLanguage() {
  const settings = useSettings();
  const [, redraw] = useState(0);
  useEffect(() => onLanguageLoaded(() => redraw((n) => n + 1)), []);
  useEffect(() => onThemePreview(() => redraw((n) => n + 1)), []);

  const wanted = settings?.language;
  if (settings && !isLanguageLoaded(wanted)) void loadLanguage(wanted);
  const language = activateLanguage(settings && isLanguageLoaded(wanted) ? wanted : currentLanguage());

  const theme = themePreview() ?? settings?.theme ?? 'system';
  // Before the first paint, so a dark window never flashes light.
  useLayoutEffect(() => {
    const apply = () => {
      const { appearance } = applyTheme(theme);
      platform('set_appearance', { appearance }).catch(() => {});
    };
    apply();
    const media = window.matchMedia?.('(prefers-color-scheme: dark)');
    media?.addEventListener('change', apply);
    return () => media?.removeEventListener('change', apply);
  }, [theme]);
  return { settings, language };
}

export function Root() {
  const [route, hash] = useRoute();
  const { settings, language } = useThemeAndLanguage();
  const loaded = useStore((s) => s.loaded);
  // A ref, not state: the view's mount drawing the whole root again cost a round of effects before ready.
  const mounted = useRef(false);

  useEffect(() => {
    document.documentElement.dataset.route = route.kind;
  }, [route.kind]);

  useEffect(() => watchAutofocus(), []);

  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      const el = e.target as HTMLElement | null;
      if (el?.closest('input, textarea, [contenteditable="true"], .selectable')) return;
      e.preventDefault();
    };
    document.addEventListener('contextmenu', onMenu);
    return () => document.removeEventListener('contextmenu', onMenu);
  }, []);

  // The main window keeps the native menus and the browser extensions on its language.
  useEffect(() => {
    if (route.kind === 'main' && settings) invoke('set_ui_language', { code: language }).catch(() => {});
  }, [language, !!settings, route.kind === 'main']);

  const readyIfDone = () => {
    if (settings && mounted.current && (route.kind !== 'main' || loaded)) sendReady(pageMs());
  };
  useEffect(readyIfDone, [!!settings, loaded, route.kind]);

  const key = `${route.kind}:${'id' in route ? route.id : ''}:${language}`;
  return (
    <>
      <ErrorBoundary resetKey={`${language}|${hash}`}>
        <RoutedView
          key={key}
          route={route}
          onMounted={() => {
            mounted.current = true;
            readyIfDone();
          }}
        />
      </ErrorBoundary>
      <PopupHost />
      <ToastStack />
      {route.kind !== 'selftest' && <ServiceLockOverlay mainWindow={route.kind === 'main'} />}
    </>
  );
}

/** Start-up: reports first, then settings with their language beside the view's module, then the root. */
export async function startPage(
  mount: (root: HTMLElement) => void,
  loadSettings: () => Promise<void>,
  getLanguage: () => string | undefined,
) {
  const route = parseRoute(location.hash);
  const language = loadSettings().then(() => loadLanguage(getLanguage()));
  const view = preloadView(route.kind);
  const [a, b] = await Promise.allSettled([language, view]);
  if (a.status === 'rejected') console.error("cannot load this window's language", a.reason);
  if (b.status === 'rejected') console.error("cannot load this window's screen", b.reason);
  await prepareView(route.kind, PREPARE_WAIT_MS);
  mount(document.getElementById('root')!);
  reportVisibility();
}

function reportVisibility() {
  if (!window.__JORV__) return;
  const send = () => platform('visibility', { visible: document.visibilityState === 'visible' }).catch(() => {});
  document.addEventListener('visibilitychange', send);
  send();
}

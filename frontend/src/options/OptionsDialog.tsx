import { useEffect, useState } from 'preact/hooks';
import { Spinner } from '../components/controls';
import { Dialog, DialogFooter } from '../components/dialog';
import { Icon } from '../components/icons';
import { chooseFile, chooseSavePath } from '../components/window';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import { callCommand, useStore, windowStore } from '../shell/page';
import type { Modal } from '../shell/store';
import type { Settings } from '../shell/types';
import { setThemePreview } from '../theme/themes';
import { changeSet, isEmptyChange, PAGES, PANE_KEY, patchOf, startPage, type EditProps, type PageId } from './model';
import { PageBody } from './pages';
import './options.css';

// The page list moves by its arrow keys, Home and End, as a list of pages does; the focus goes with the page.
const STEPS: Record<string, (at: number, last: number) => number> = {
  ArrowDown: (at, last) => Math.min(at + 1, last),
  ArrowUp: (at) => Math.max(at - 1, 0),
  Home: () => 0,
  End: (_, last) => last,
};

function stepPage(e: KeyboardEvent, page: PageId, choose: (id: PageId) => void) {
  const step = STEPS[e.key];
  if (!step || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  const next = step(
    PAGES.findIndex((p) => p.id === page),
    PAGES.length - 1,
  );
  choose(PAGES[next].id);
  (e.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>('.opt-nav')[next]?.focus();
}

function remembered(): string | null {
  try {
    return localStorage.getItem(PANE_KEY);
  } catch {
    return null;
  }
}

/** The Options dialog: edits a copy of the settings and saves only what the user changed. */
export function OptionsDialog({ modal, top = true, close }: { modal: Modal; top?: boolean; close: () => void }) {
  const shared = useStore((st) => st.settings);
  const [page, setPage] = useState<PageId>(() => startPage(modal.tab, remembered()));
  const [edited, setEdited] = useState<Settings | null>(() => (shared ? shared : null));
  const [baseline, setBaseline] = useState<Settings | null>(() => (shared ? shared : null));
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);

  const load = async () => {
    setLoadError(null);
    try {
      const s = await invoke('get_settings');
      windowStore.getState().setSettings(s);
    } catch (failure) {
      setLoadError(
        translate('{what}: {error}', { what: translate('Could not load settings'), error: errorText(failure) }),
      );
    }
  };

  useEffect(() => {
    if (!windowStore.getState().settings) void load();
  }, []);

  // The dialog takes the store's settings once, as soon as there are any.
  useEffect(() => {
    if (shared && !edited) {
      setEdited(shared);
      setBaseline(shared);
    }
  }, [shared]);

  // The window previews the edited theme while the dialog is open.
  useEffect(() => {
    setThemePreview(edited?.theme ?? null);
  }, [edited?.theme]);
  useEffect(() => () => setThemePreview(null), []);

  const set: EditProps['set'] = (key, value) => setEdited((e) => (e ? { ...e, [key]: value } : e));

  const changes = edited && baseline ? changeSet(baseline, edited) : { keys: [], ui: [] };
  const unchanged = isEmptyChange(changes);

  const take = (s: Settings) => {
    windowStore.getState().setSettings(s);
    setEdited(s);
    setBaseline(s);
  };

  /** True when the settings are saved (or there was nothing to save). */
  const save = async (): Promise<boolean> => {
    if (!edited) return false;
    if (unchanged) return true;
    setSaving(true);
    const answer = await callCommand(
      invoke('patch_settings', { patch: patchOf(edited, changes) }),
      translate('Could not save the options'),
    );
    setSaving(false);
    if (!answer) return false;
    take(answer);
    return true;
  };

  const ok = async () => {
    if (saving || !edited) return;
    if (await save()) close();
  };

  const exportSettings = async () => {
    if (!(await save())) return;
    const path = await chooseSavePath({
      title: translate('Export settings'),
      defaultPath: 'jorv-settings.json',
      filters: [{ name: translate('JSON'), extensions: ['json'] }],
    }).catch(() => null);
    if (!path) return;
    const done = await callCommand(
      invoke('export_settings', { path }).then(() => true),
      translate('Export failed'),
    );
    if (done) windowStore.getState().toast(translate('Settings exported.'), 'info');
  };

  const importSettings = async () => {
    const path = await chooseFile({
      title: translate('Import settings'),
      filters: [{ name: translate('JSON'), extensions: ['json'] }],
    }).catch(() => null);
    if (!path) return;
    const answer = await callCommand(invoke('import_settings', { path }), translate('Import failed'));
    if (!answer) return;
    take(answer);
    windowStore.getState().toast(translate('Settings imported.'), 'info');
  };

  const reset = () => {
    windowStore.getState().openModal({
      kind: 'confirm',
      title: translate('Reset settings'),
      message: translate('Put every option back to its default value? Your downloads and queues are kept.'),
      okLabel: translate('Reset'),
      onOk: async () => {
        const answer = await callCommand(invoke('reset_settings'), translate('Reset failed'));
        if (answer) take(answer);
      },
    });
  };

  const choose = (id: PageId) => {
    setPage(id);
    try {
      localStorage.setItem(PANE_KEY, id);
    } catch {
      /* the page is only not remembered */
    }
  };

  const info = PAGES.find((p) => p.id === page) ?? PAGES[0];

  return (
    <Dialog
      title={translate(info.label)}
      label={translate('Options')}
      width={860}
      top={top}
      onClose={close}
      onEnter={() => void ok()}
      class="options-dialog"
      footerLeft={
        <>
          <button type="button" class="btn" onClick={() => void exportSettings()}>
            {translate('Export…')}
          </button>
          <button type="button" class="btn" onClick={() => void importSettings()}>
            {translate('Import…')}
          </button>
          <button type="button" class="btn" onClick={reset}>
            {translate('Reset…')}
          </button>
        </>
      }
      footer={
        <DialogFooter onClose={close} onOk={() => void ok()} okDisabled={!edited || saving}>
          <button type="button" class="btn" disabled={unchanged || saving} onClick={() => void save()}>
            {translate('Apply')}
          </button>
        </DialogFooter>
      }
    >
      <div class="opt-layout">
        <nav class="opt-sidebar" aria-label={translate('Options')} onKeyDown={(e) => stepPage(e, page, choose)}>
          {PAGES.map((p) => (
            <button
              type="button"
              key={p.id}
              class={`opt-nav${p.id === page ? ' current' : ''}`}
              aria-current={p.id === page ? 'page' : undefined}
              data-autofocus={p.id === page ? '' : undefined}
              onClick={() => choose(p.id)}
            >
              <Icon name={p.icon} size={18} tint={p.tint} />
              <span>{translate(p.label)}</span>
            </button>
          ))}
        </nav>
        <div class="opt-page" key={page}>
          <p class="opt-hint dim">{translate(info.hint)}</p>
          {edited ? (
            <PageBody page={page} s={edited} set={set} />
          ) : loadError ? (
            <div class="opt-load-error">
              <p class="err selectable">{loadError}</p>
              <button type="button" class="btn" onClick={() => void load()}>
                {translate('Retry')}
              </button>
            </div>
          ) : (
            <div class="opt-loading">
              <Spinner size={22} />
            </div>
          )}
        </div>
      </div>
    </Dialog>
  );
}

export default OptionsDialog;

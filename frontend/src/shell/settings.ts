import { translate } from '../i18n/i18n';
import type { invoke } from './bridge';
import type { CallCommand } from './commands';
import type { WindowStore } from './store';
import type { Settings } from './types';

/** The bridge's `invoke`; tests hand in their own. */
export type Invoke = typeof invoke;

/**
 * What the windows keep of their own state in the settings' `ui` bag, by key. The program stores the bag
 * unread; a key not listed here is one no window reads, so a misspelt one fails the type check. Values a
 * reader makes safe itself (a saved layout, a sort) are `unknown`.
 */
export interface UiBag {
  collapsed: string[];
  columns: unknown;
  sort: unknown;
  showToolbar: boolean;
  showSidebar: boolean;
  sidebarWidth: number;
  statsPrompt: 'ok' | 'off';
  extensionPromptSnooze: number;
  feedbackPrompt: number | 'never';
  playWhileDownloading: boolean;
  playerAudioLanguage: string | null;
  playerSubtitle: { language: string | null; sdh: boolean } | null;
  playerSubtitleSize: 's' | 'm' | 'l';
  playerVolume: number;
  selftest: number;
}

/** A change to the settings as `patch_settings` takes it: the named keys only. */
export type SettingsPatch = Partial<Settings>;

export function createSettingsOps(store: WindowStore, call: CallCommand, invoke: Invoke) {
  let load: Promise<void> | null = null;
  // A change event newer than the load's answer: the answer was read before it and must not undo it.
  let changedSinceLoad = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const sendUi = () => {
    timer = undefined;
    const ui = { ...(store.getState().settings?.ui ?? {}), ...store.pendingUi };
    store.pendingUi = {};
    void call(invoke('patch_settings', { patch: { ui } }));
  };

  /** The stored value of `key`, typed as the bag lists it, or the fallback while it is missing. */
  function readUi<K extends keyof UiBag>(key: K, fallback: UiBag[K]): UiBag[K];
  function readUi<K extends keyof UiBag, F extends null | undefined>(key: K, fallback: F): UiBag[K] | F;
  function readUi<K extends keyof UiBag>(key: K, fallback: unknown) {
    const ui = store.getState().settings?.ui;
    return ui && key in ui ? (ui[key] as UiBag[K]) : fallback;
  }

  return {
    /** The one settings load of this page; later callers share it. */
    loadSettings(): Promise<void> {
      if (!load) {
        changedSinceLoad = false;
        load = call(invoke('get_settings'), translate('Could not load settings')).then((s) => {
          if (s && !changedSinceLoad) store.getState().setSettings(s);
        });
      }
      return load;
    },

    settingsChanged(payload: unknown) {
      if (!payload || typeof payload !== 'object') return;
      changedSinceLoad = true;
      store.getState().setSettings(payload as Settings);
    },

    readUi,

    patchUi(patch: Partial<UiBag>) {
      const settings = store.getState().settings;
      if (!settings) return;
      store.pendingUi = { ...store.pendingUi, ...patch };
      store.getState().setSettings(settings);
      clearTimeout(timer);
      timer = setTimeout(sendUi, 400);
    },

    async saveSettingsPatch(patch: SettingsPatch): Promise<boolean> {
      const s = await call(invoke('patch_settings', { patch }), translate('Could not save settings'));
      if (s && typeof s === 'object') {
        store.getState().setSettings(s);
        return true;
      }
      return false;
    },
  };
}

export type SettingsOps = ReturnType<typeof createSettingsOps>;

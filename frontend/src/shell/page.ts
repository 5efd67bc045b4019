import { useEffect, useRef, useState } from 'preact/hooks';
import { bootInfo, invoke, listen, type EventName } from './bridge';
import type { Events } from './contract.gen';
import { createCallCommand } from './commands';
import { createSettingsOps } from './settings';
import { createWindowStore, type WindowState } from './store';
import type { Settings } from './types';

/** This window's one store, command wrapper and settings operations. */
export const windowStore = createWindowStore();
export const callCommand = createCallCommand(windowStore);
const settingsOps = createSettingsOps(windowStore, callCommand, invoke);
export const { readUi, patchUi, saveSettingsPatch } = settingsOps;

export const label = () => bootInfo().label;

/** Milliseconds since the page began. */
export const pageMs = () => Math.round(performance.now());

export function useStore<T>(select: (s: WindowState) => T): T {
  const [value, setValue] = useState(() => select(windowStore.getState()));
  const selectRef = useRef(select);
  selectRef.current = select;
  useEffect(() => {
    const update = () => setValue(() => selectRef.current(windowStore.getState()));
    update();
    return windowStore.subscribe(update);
  }, []);
  return value;
}

let followingSettings = false;

/** Starts the page's one settings load and follows `settings-changed` from then on. */
export function loadSettings(): Promise<void> {
  if (!followingSettings) {
    followingSettings = true;
    listen('settings-changed', settingsOps.settingsChanged).catch((err) =>
      console.error('listen failed', 'settings-changed', err),
    );
  }
  return settingsOps.loadSettings();
}

export function useSettings(): Settings | null {
  useEffect(() => {
    void loadSettings();
  }, []);
  return useStore((s) => s.settings);
}

/** Subscribes the view to a program event while it is shown; the newest handler is used. */
export function useEvent<K extends EventName>(name: K, handler: (payload: Events[K]) => void) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    listen(name, (p) => ref.current(p)).then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else off = unsubscribe;
      },
      (err) => console.error('listen failed', name, err),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [name]);
}

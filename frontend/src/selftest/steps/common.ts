import { invoke } from '../../shell/bridge';

/** A step of the full run: its name, and the run that returns its detail text or throws what failed. */
export type Step = [name: string, run: () => Promise<string>];

export const MB = 1_048_576;

export async function withSettingsRestored<T>(run: () => Promise<T>): Promise<T> {
  const before = await invoke('get_settings');
  try {
    return await run();
  } finally {
    await invoke('save_settings', { settings: before });
  }
}

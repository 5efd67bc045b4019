import { translate } from '../i18n/i18n';
import type { WindowStore } from './store';

const PAUSED = 'Jorv is paused: work is in progress';

export function errorText(failure: unknown): string {
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string')
    return (failure as { message: string }).message;
  if (typeof failure === 'string')
    return failure === PAUSED ? translate('Jorv is paused: work is in progress') : failure;
  try {
    const json = JSON.stringify(failure);
    if (json !== undefined) return json;
  } catch {
    /* written as plain text below */
  }
  return String(failure);
}

export type CallCommand = <T>(call: Promise<T> | (() => Promise<T>), what?: string) => Promise<T | undefined>;

/** Awaits a command; a failure becomes one error toast and yields nothing. Never throws. */
export function createCallCommand(store: WindowStore): CallCommand {
  return async (call, what) => {
    try {
      return await (typeof call === 'function' ? call() : call);
    } catch (failure) {
      const error = errorText(failure);
      store.getState().toast(what ? translate('{what}: {error}', { what, error }) : error, 'error');
      return undefined;
    }
  };
}

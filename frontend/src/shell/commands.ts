import { translate, translateText, type KeyedText } from '../i18n/i18n';
import { FAILURE_KINDS, type FailureKind } from './contract.gen';
import type { WindowStore } from './store';

// A kind of one fixed text comes without its sentence: it has its words here, in the user's language.
const refusalWords: Partial<Record<FailureKind, () => string>> = {
  servicePaused: () => translate('Jorv is paused: work is in progress'),
};

/** The kind of failure a command answered with, read from the failure's kind; none for any other failure. */
export function refusalKind(failure: unknown): FailureKind | undefined {
  if (!failure || typeof failure !== 'object') return undefined;
  const kind = (failure as { kind?: unknown }).kind;
  return typeof kind === 'string' && (FAILURE_KINDS as readonly string[]).includes(kind)
    ? (kind as FailureKind)
    : undefined;
}

export function errorText(failure: unknown): string {
  const kind = refusalKind(failure);
  const { text, message } = (failure ?? {}) as { text?: KeyedText; message?: unknown };
  if (kind && text) return translateText(text, typeof message === 'string' ? message : '');
  const words = kind && refusalWords[kind];
  if (words) return words();
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string')
    return (failure as { message: string }).message;
  if (typeof failure === 'string') return failure;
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

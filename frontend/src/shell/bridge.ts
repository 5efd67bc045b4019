// The page's only door to the program. Both back ends follow docs/page-shell-contract.md:
// commands go to `/ipc/<command>` on the page's own origin in both; events, page events and the
// platform operations travel through the web view's message handler (native) or HTTP/SSE (bridge).
// `invoke`, `platform` and `listen` are typed by name from the program's own index (contract.gen.ts).
import type { KeyedText } from '../i18n/i18n';
import type { Commands, Events, FailureKind, WindowCommands } from './contract.gen';

export interface JorvBoot {
  label: string;
  platform: string;
  transport: 'native' | 'http';
  token?: string;
}

declare global {
  interface Window {
    __JORV__?: JorvBoot;
    __jorvEvent?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
  }
}

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  /** Resolves with the command's JSON result, rejects with its failure (`readFailure`). */
  invoke(command: string, body: string | Uint8Array): Promise<unknown>;
  platform(op: string, args: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<void>;
  /** Starts delivering the program's events; called once. */
  connect(deliver: (name: string, payload: unknown) => void): void;
}

export function readBoot(): JorvBoot {
  const boot = typeof window !== 'undefined' ? window.__JORV__ : undefined;
  if (boot && typeof boot.label === 'string') return boot;
  return { label: 'main', platform: '', transport: 'http' };
}

// Chromium's own text() of a body of megabytes (a large archive's listing) is slower than decoding its chunks
// as they are read.
async function bodyText(res: Response): Promise<string> {
  if (!res.body) return res.text();
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const parts: string[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(decoder.decode(value, { stream: true }));
  }
  parts.push(decoder.decode());
  return parts.join('');
}

/** A failure the program answered with a kind beside its text; shown as a string, it is the text. */
export class CommandFailure {
  constructor(
    readonly kind: FailureKind,
    readonly message: string,
    /** The failure's sentence by key with its values, for a kind whose texts vary. */
    readonly text?: KeyedText,
  ) {}
  toString(): string {
    return this.message;
  }
}

function isKeyedText(value: unknown): value is KeyedText {
  if (!value || typeof value !== 'object') return false;
  const { key, args, texts } = value as { key?: unknown; args?: unknown; texts?: unknown };
  return typeof key === 'string' && !!args && typeof args === 'object' && !!texts && typeof texts === 'object';
}

/** A failure as the program sends it: its text (a JSON string), or {kind, message, text?} for one of a kind. */
export function readFailure(value: unknown): unknown {
  if (value && typeof value === 'object') {
    const { kind, message, text } = value as { kind?: unknown; message?: unknown; text?: unknown };
    if (typeof kind === 'string' && typeof message === 'string')
      return new CommandFailure(kind as FailureKind, message, isKeyedText(text) ? text : undefined);
  }
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// The native carrier rejects with the failure's JSON text, the body /ipc would answer it with.
function nativeFailure(err: unknown): unknown {
  const text = err instanceof Error ? err.message : err;
  if (typeof text !== 'string') return text;
  try {
    return readFailure(JSON.parse(text));
  } catch {
    return text;
  }
}

/** Turns an `/ipc` or `/platform` answer into a result or a rejection with the failure. */
export async function readAnswer(res: Response): Promise<unknown> {
  const text = await bodyText(res);
  let value: unknown = null;
  let parsed = false;
  try {
    value = text === '' ? null : JSON.parse(text);
    parsed = true;
  } catch {
    /* not JSON: reported below */
  }
  if (res.status === 200 && parsed) return value;
  if (res.status === 400 && parsed) throw readFailure(value);
  throw `${res.status} ${res.statusText || 'unexpected answer'}${text && !parsed ? `: ${text}` : ''}`;
}

function ipcUrl(path: string): string {
  return new URL(path, window.location.href).toString();
}

function bodyType(body: string | Uint8Array): string {
  return typeof body === 'string' ? 'application/json' : 'application/octet-stream';
}

export function nativeTransport(): Transport {
  const handler = () => {
    const h = window.webkit?.messageHandlers?.jorv;
    if (!h) throw 'the window has no message handler';
    return h;
  };
  return {
    async invoke(command, body) {
      // Through the message handler the answer arrives in one piece; through fetch WebKitGTK hands a large
      // one (the first download list) to the page in small chunks, which took seconds.
      if (typeof body === 'string') {
        let text: unknown;
        try {
          text = await handler().postMessage({ op: 'invoke', args: { command, body } });
        } catch (err) {
          throw nativeFailure(err);
        }
        return typeof text === 'string' && text !== '' ? JSON.parse(text) : null;
      }
      const res = await fetch(ipcUrl(`/ipc/${encodeURIComponent(command)}`), {
        method: 'POST',
        headers: { 'Content-Type': bodyType(body) },
        body: body as BodyInit,
      });
      return readAnswer(res);
    },
    async platform(op, args) {
      return handler().postMessage({ op, args });
    },
    async emit(name, payload) {
      await handler().postMessage({ op: 'emit', args: { name, payload } });
    },
    connect(deliver) {
      window.__jorvEvent = deliver;
    },
  };
}

export function httpTransport(boot: JorvBoot): Transport {
  const headers = (type: string): Record<string, string> => ({
    'Content-Type': type,
    'X-Jorv-Token': boot.token ?? '',
    'X-Jorv-Label': boot.label,
  });
  // Calls wait for the event stream, so that a state read after subscribing misses no change made meanwhile.
  // A stream that fails lets them through: the calls still work, only their events are lost.
  let streamOpen: Promise<void> = Promise.resolve();
  const post = async (path: string, body: string | Uint8Array) => {
    await streamOpen;
    return readAnswer(
      await fetch(ipcUrl(path), { method: 'POST', headers: headers(bodyType(body)), body: body as BodyInit }),
    );
  };
  return {
    invoke: (command, body) => post(`/ipc/${encodeURIComponent(command)}`, body),
    platform: (op, args) => post(`/platform/${encodeURIComponent(op)}`, JSON.stringify(args)),
    async emit(name, payload) {
      await post(`/event/${encodeURIComponent(name)}`, JSON.stringify(payload ?? null));
    },
    connect(deliver) {
      const q = new URLSearchParams({ label: boot.label, token: boot.token ?? '' });
      const source = new EventSource(ipcUrl(`/events?${q}`));
      streamOpen = new Promise((opened) => {
        source.addEventListener('open', () => opened(), { once: true });
        source.addEventListener('error', () => opened(), { once: true });
      });
      source.onmessage = (e) => {
        try {
          const msg = JSON.parse(e.data) as { name: string; payload: unknown };
          deliver(msg.name, msg.payload);
        } catch (err) {
          console.error('bad event from the bridge', err);
        }
      };
    },
  };
}

const handlers = new Map<string, Set<EventHandler>>();
let transport: Transport | null = null;
let boot: JorvBoot | null = null;

function deliver(name: string, payload: unknown) {
  for (const h of [...(handlers.get(name) ?? [])]) {
    try {
      h(payload);
    } catch (err) {
      console.error('event handler failed', name, err);
    }
  }
}

export function bootInfo(): JorvBoot {
  return (boot ??= readBoot());
}

function current(): Transport {
  if (!transport) {
    const b = bootInfo();
    transport = b.transport === 'native' ? nativeTransport() : httpTransport(b);
    transport.connect(deliver);
  }
  return transport;
}

/** Tests put their own back end in place. */
export function useTransport(t: Transport, b?: JorvBoot) {
  transport = t;
  if (b) boot = b;
  handlers.clear();
  t.connect(deliver);
}

type ArgsOf<M, K extends keyof M> = M[K] extends { args: infer A } ? A : never;
type ResultOf<M, K extends keyof M> = M[K] extends { result: infer R } ? R : never;
/** The arguments' place in a call: left out when the command needs none. */
type CallArgs<M, K extends keyof M> =
  Record<string, never> extends ArgsOf<M, K> ? [args?: ArgsOf<M, K>] : [args: ArgsOf<M, K>];

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = ArgsOf<Commands, K>;
export type CommandResult<K extends CommandName> = ResultOf<Commands, K>;
export type EventName = keyof Events;
/** The commands whose body is raw bytes rather than an argument object. */
type BytesCommand = { [K in CommandName]: CommandArgs<K> extends Uint8Array ? K : never }[CommandName];
type JsonCommand = Exclude<CommandName, BytesCommand>;

export function invoke<K extends JsonCommand>(command: K, ...args: CallArgs<Commands, K>): Promise<CommandResult<K>> {
  return current().invoke(command, JSON.stringify(args[0] ?? {})) as Promise<CommandResult<K>>;
}

export function invokeBytes<K extends BytesCommand>(command: K, body: Uint8Array): Promise<CommandResult<K>> {
  return current().invoke(command, body) as Promise<CommandResult<K>>;
}

export function platform<K extends keyof WindowCommands>(
  op: K,
  ...args: CallArgs<WindowCommands, K>
): Promise<ResultOf<WindowCommands, K>> {
  return current().platform(op, (args[0] ?? {}) as Record<string, unknown>) as Promise<ResultOf<WindowCommands, K>>;
}

export function emitPageEvent(name: string, payload: unknown): Promise<void> {
  return current().emit(name, payload);
}

/** Subscribes to a program event; resolves with the function that ends the subscription. */
export function listen<K extends EventName>(name: K, handler: (payload: Events[K]) => void): Promise<() => void> {
  try {
    current();
  } catch (err) {
    return Promise.reject(err);
  }
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const entry: EventHandler = (p) => handler(p as Events[K]);
  set.add(entry);
  return Promise.resolve(() => {
    handlers.get(name)?.delete(entry);
  });
}

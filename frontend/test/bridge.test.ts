import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, httpTransport, nativeTransport, readAnswer } from '../src/shell/bridge';
import { errorText, refusalKind } from '../src/shell/commands';

describe('command answers', () => {
  it.each([
    [200, '{"id":7}', { ok: { id: 7 } }],
    [200, 'null', { ok: null }],
    [200, '', { ok: null }],
    [400, '"no such download"', { err: 'no such download' }],
    [400, '{"odd":1}', { err: '{"odd":1}' }],
    [403, '"forbidden"', { err: '403 Forbidden' }],
    [500, 'boom', { err: '500 Internal Server Error: boom' }],
  ])('%i %s', async (status, body, want) => {
    const res = new Response(body, {
      status,
      statusText: { 200: 'OK', 400: 'Bad Request', 403: 'Forbidden', 500: 'Internal Server Error' }[status],
    });
    const got = await readAnswer(res).then(
      (ok) => ({ ok }),
      (err) => ({ err }),
    );
    expect(got).toEqual(want);
  });

  it('reads an answer that arrives in pieces, with characters cut between them', async () => {
    const bytes = new TextEncoder().encode('{"name":"Ünïcødé 😀 ×3","n":[1,2,3]}');
    const pieces = [1, 2, 9, 10, 11, 15, 16, 17, 20, bytes.length];
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        pieces.forEach((end, i) => c.enqueue(bytes.slice(i === 0 ? 0 : pieces[i - 1], end)));
        c.close();
      },
    });
    expect(await readAnswer(new Response(body, { status: 200 }))).toEqual({ name: 'Ünïcødé 😀 ×3', n: [1, 2, 3] });
  });
});

describe('the bridge transport', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('posts commands, page events and platform operations with the token and the label', async () => {
    vi.stubGlobal('window', { location: { href: 'http://127.0.0.1:4321/?label=progress-7&token=t0k#/progress/7' } });
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response('null', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    const t = httpTransport({ label: 'progress-7', platform: 'linux', transport: 'http', token: 't0k' });
    await t.invoke('pause_downloads', JSON.stringify({ ids: [7] }));
    await t.emit('jorv-ready', { label: 'progress-7', ms: 12 });
    await t.platform('set_size', { width: 580, height: 300 });
    await t.invoke('import_dropped_files', new Uint8Array([1, 0, 0, 0]));
    const seen = fetch.mock.calls.map(([url, init]) => [
      url,
      (init.headers as Record<string, string>)['X-Jorv-Token'],
      (init.headers as Record<string, string>)['X-Jorv-Label'],
      (init.headers as Record<string, string>)['Content-Type'],
      typeof init.body === 'string' ? init.body : 'bytes',
    ]);
    expect(seen).toEqual([
      ['http://127.0.0.1:4321/ipc/pause_downloads', 't0k', 'progress-7', 'application/json', '{"ids":[7]}'],
      [
        'http://127.0.0.1:4321/event/jorv-ready',
        't0k',
        'progress-7',
        'application/json',
        '{"label":"progress-7","ms":12}',
      ],
      [
        'http://127.0.0.1:4321/platform/set_size',
        't0k',
        'progress-7',
        'application/json',
        '{"width":580,"height":300}',
      ],
      ['http://127.0.0.1:4321/ipc/import_dropped_files', 't0k', 'progress-7', 'application/octet-stream', 'bytes'],
    ]);
  });

  it.each(['open', 'error'])('holds calls until the event stream is %s, then sends them', async (outcome) => {
    vi.stubGlobal('window', { location: { href: 'http://127.0.0.1:4321/?label=main&token=t0k#/' } });
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"locked":true}', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    const sources: EventTarget[] = [];
    vi.stubGlobal(
      'EventSource',
      class extends EventTarget {
        onmessage: ((e: MessageEvent) => void) | null = null;
        constructor(readonly url: string) {
          super();
          sources.push(this);
        }
      },
    );
    const t = httpTransport({ label: 'main', platform: 'linux', transport: 'http', token: 't0k' });
    const events: [string, unknown][] = [];
    t.connect((name, payload) => events.push([name, payload]));
    const answer = t.invoke('service_lock', '{}');
    // A turn of the timers runs everything the call could do before the stream answers.
    await new Promise((r) => setTimeout(r, 0));
    expect(fetch).not.toHaveBeenCalled();
    sources[0].dispatchEvent(new Event(outcome));
    await expect(answer).resolves.toEqual({ locked: true });
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

describe('a failure with its kind', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const paused = { kind: 'servicePaused', message: 'Jorv ist pausiert' };
  const rejection = (call: Promise<unknown>) =>
    call.then(
      () => 'resolved',
      (err: unknown) => err,
    );

  it('comes out of a 400 as its kind and text, which the page reads', async () => {
    const err = await rejection(readAnswer(new Response(JSON.stringify(paused), { status: 400 })));
    expect(err).toBeInstanceOf(CommandFailure);
    expect(err).toMatchObject(paused);
    expect(refusalKind(err)).toBe('servicePaused');
    expect(`${err}`).toBe('Jorv ist pausiert');
  });

  it.each([
    [JSON.stringify(paused), paused],
    ['"no such download"', 'no such download'],
    ['not JSON at all', 'not JSON at all'],
  ])('comes out of the native carrier the same way: %s', async (message, want) => {
    const postMessage = vi.fn(async () => {
      throw new Error(message);
    });
    vi.stubGlobal('window', { webkit: { messageHandlers: { jorv: { postMessage } } } });
    const err = await rejection(nativeTransport().invoke('add_download', '{}'));
    if (typeof want === 'string') expect(err).toBe(want);
    else {
      expect(err).toMatchObject(want);
      expect(errorText(err)).toBe('Jorv is paused: work is in progress');
    }
  });
});

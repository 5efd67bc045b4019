// Playing what the web view cannot decode: the engine remuxes the download into fragmented MP4 from a
// chosen time, and this pipeline appends its chunks to a Media Source buffer. A jump outside the buffered
// data starts a new run there.
import { latestAnswer } from '../components/latest';
import { invoke } from '../shell/bridge';
import type { PlayProbe, ProbeStream, RemuxRequest, SubtitleCue } from '../shell/contract.gen';
import { newWatchState, watchTick } from './rules';

const AHEAD_SECONDS = 60;
const BEHIND_SECONDS = 30;
export const ENCODED_VIDEO = 'avc1.640028';
export const ENCODED_AUDIO = 'mp4a.40.2';

export interface Plan {
  request: Omit<RemuxRequest, 'start'>;
  type: string;
  duration: number | null;
}

type Supports = (type: string) => boolean;

/** Whether the page can take a track as it is. */
export function playableAsIs(kind: 'video' | 'audio', track: ProbeStream, supports: Supports): boolean {
  const codec = track.codecString;
  if (!codec || codec === 'ac-3' || codec === 'ec-3') return false;
  return supports(`${kind}/mp4; codecs="${codec}"`);
}

/** The default audio track, else the first. */
export function chosenAudio(probe: PlayProbe): ProbeStream | null {
  return probe.audio.find((a) => a.default) ?? probe.audio[0] ?? null;
}

/** The remux request and buffer type; null when the video must be encoded and cannot be. */
export function remuxPlan(probe: PlayProbe, audio: ProbeStream | null, level: number, supports: Supports): Plan | null {
  const video = probe.video;
  const encodeVideo = !!video && (level >= 2 || !playableAsIs('video', video, supports));
  if (encodeVideo && !probe.canEncodeVideo) return null;
  const encodeAudio = !!audio && (level >= 1 || !playableAsIs('audio', audio, supports));
  const codecs: string[] = [];
  if (video) codecs.push(encodeVideo ? ENCODED_VIDEO : (video.codecString ?? ''));
  if (audio) codecs.push(encodeAudio ? ENCODED_AUDIO : (audio.codecString ?? ''));
  const type = `${video ? 'video' : 'audio'}/mp4; codecs="${codecs.join(',')}"`;
  return {
    type,
    duration: probe.duration,
    request: {
      videoStream: video ? video.index : null,
      videoCodec: video ? video.codec : null,
      videoTag: video?.codecString ? video.codecString.split('.')[0] : null,
      encodeVideo,
      audioStream: audio ? audio.index : null,
      encodeAudio,
      audioChannels: audio ? audio.channels : null,
      subtitleStreams: probe.subtitles.filter((s) => s.text).map((s) => s.index),
    },
  };
}

const nap = (ms: number) => new Promise((r) => window.setTimeout(r, ms));

function bufferedAhead(v: HTMLVideoElement): number {
  const t = v.currentTime;
  for (let i = 0; i < v.buffered.length; i++)
    if (v.buffered.start(i) <= t + 0.5 && v.buffered.end(i) > t) return v.buffered.end(i) - t;
  return 0;
}

export class RemuxPipeline {
  private source: MediaSource | null = null;
  private buffer: SourceBuffer | null = null;
  private url = '';
  // Each run from a time is the newest call; a newer run, or the end, aborts the signal of the one before.
  private readonly runs = latestAnswer();
  private runStart = 0;
  private seekTimer = 0;
  private watchdog = 0;
  private watch = newWatchState();
  private fetching = false;
  private done = false;
  /** The output has played more than a second past its run's start. */
  proven = false;

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly id: number,
    private readonly plan: Plan,
    private readonly startAt: number,
    private readonly onFailure: (text: string) => void,
    private readonly onRun: (run: number) => void,
  ) {
    if (typeof MediaSource === 'undefined') {
      this.fail('no Media Source Extensions');
      return;
    }
    const source = new MediaSource();
    this.source = source;
    this.url = URL.createObjectURL(source);
    source.addEventListener('sourceopen', () => this.opened(), { once: true });
    video.src = this.url;
    this.watchdog = window.setInterval(() => this.tick(), 500);
  }

  private tick() {
    const v = this.video;
    if (!this.buffer || v.error) return;
    if (!v.seeking && v.currentTime > this.runStart + 1) this.proven = true;
    const ranges: [number, number][] = [];
    for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
    const action = watchTick(this.watch, {
      time: v.currentTime,
      duration: v.duration,
      paused: v.paused,
      seeking: v.seeking,
      ranges,
      now: performance.now(),
      fetching: this.fetching,
    });
    if (action.kind === 'nudge') v.currentTime += 0.001;
    else if (action.kind === 'jump') v.currentTime = action.to;
    else if (action.kind === 'restart') void this.start(action.at);
  }

  private opened() {
    if (this.done || !this.source) return;
    this.buffer = this.source.addSourceBuffer(this.plan.type);
    if (this.plan.duration) this.source.duration = this.plan.duration;
    void this.start(this.startAt);
  }

  private fail(text: string) {
    if (this.done || this.video.error) return;
    this.onFailure(text);
  }

  private async idle() {
    const b = this.buffer;
    while (b && b.updating && !this.done) await new Promise((r) => b.addEventListener('updateend', r, { once: true }));
  }

  private async start(at: number) {
    this.runStart = at;
    if (this.buffer && this.source?.readyState === 'open') {
      try {
        this.buffer.abort();
      } catch {
        // nothing pending
      }
    }
    const settled = await this.runs.run((signal) => this.run(at, signal));
    if (!settled) return;
    if ('error' in settled) throw settled.error;
    if (settled.value) this.fail(settled.value);
  }

  /** One run of the engine's remux from `at`; the answer is why the engine would not start it, if it would not. */
  private async run(at: number, signal: AbortSignal): Promise<string | null> {
    let started;
    try {
      started = await invoke('play_remux', { id: this.id, request: { ...this.plan.request, start: at } });
    } catch (e) {
      return String(e);
    }
    if (signal.aborted) return null;
    this.onRun(started.run);
    if (at > 0 && Math.abs(this.video.currentTime - at) > 0.5) this.video.currentTime = at;
    await this.fetchLoop(signal, started.urls);
    return null;
  }

  private async fetchLoop(signal: AbortSignal, urls: string[]) {
    this.fetching = true;
    try {
      await this.fetchChunks(signal, urls);
    } finally {
      if (!signal.aborted) this.fetching = false;
    }
  }

  private async fetchChunks(signal: AbortSignal, urls: string[]) {
    let index = 0;
    while (!signal.aborted && !this.done) {
      if (bufferedAhead(this.video) > AHEAD_SECONDS) {
        await nap(400);
        continue;
      }
      let reply: Response;
      try {
        reply = await fetch(urls[index]);
      } catch {
        // A newer run ends this one's answers: that is no failure of the pipeline.
        if (signal.aborted) return;
        // Over HTTP the run's end (416) comes without CORS headers and reads as a network error: with the
        // media buffered to its end, the run has ended.
        if (this.bufferedToEnd()) return this.end(signal);
        if (++index >= urls.length) return this.fail('ffmpeg: network');
        continue;
      }
      if (signal.aborted) return;
      if (reply.status === 204) continue;
      if (reply.status === 416) return this.end(signal);
      if (!reply.ok) return this.fail(`ffmpeg: ${reply.status}`);
      await this.append(signal, await reply.arrayBuffer());
    }
  }

  private bufferedToEnd(): boolean {
    const b = this.buffer;
    const duration = this.plan.duration;
    if (!b || !duration || b.buffered.length === 0) return false;
    return b.buffered.end(b.buffered.length - 1) >= duration - 0.5;
  }

  private async end(signal: AbortSignal) {
    await this.idle();
    if (!signal.aborted && this.source?.readyState === 'open') this.source.endOfStream();
  }

  private async append(signal: AbortSignal, bytes: ArrayBuffer) {
    for (;;) {
      await this.idle();
      if (signal.aborted || this.done || !this.buffer) return;
      await this.trim();
      try {
        this.buffer.appendBuffer(bytes);
        return;
      } catch (e) {
        if ((e as DOMException).name !== 'QuotaExceededError') return this.fail(String(e));
        await nap(500);
      }
    }
  }

  private async trim() {
    const b = this.buffer;
    if (!b || b.buffered.length === 0) return;
    const t = this.video.currentTime;
    const first = b.buffered.start(0);
    const last = b.buffered.end(b.buffered.length - 1);
    if (first < t - BEHIND_SECONDS - 5) {
      b.remove(first, t - BEHIND_SECONDS);
      await this.idle();
    }
    if (last > t + 180) {
      b.remove(t + 120, last);
      await this.idle();
    }
  }

  /** A jump: free inside the buffered data, else a new run there once the jumps settle. */
  seek(to: number) {
    const v = this.video;
    for (let i = 0; i < v.buffered.length; i++) if (v.buffered.start(i) <= to && to < v.buffered.end(i) - 0.5) return;
    if (Math.abs(to - this.runStart) < 0.5) return;
    clearTimeout(this.seekTimer);
    this.seekTimer = window.setTimeout(() => void this.start(to), 180);
  }

  destroy() {
    this.done = true;
    this.runs.abort();
    clearTimeout(this.seekTimer);
    clearInterval(this.watchdog);
    if (this.url) URL.revokeObjectURL(this.url);
  }
}

/** Adds cues to a list, keeping each once by its start and text. */
export function mergeCues(list: SubtitleCue[], more: SubtitleCue[]): SubtitleCue[] {
  const seen = new Set(list.map((c) => `${c.start}\u0000${c.text}`));
  const out = [...list];
  for (const c of more) {
    const key = `${c.start}\u0000${c.text}`;
    if (!seen.has(key)) {
      seen.add(key);
      out.push(c);
    }
  }
  return out;
}

/** The forced text subtitle, else the default one; none otherwise. */
export function shownSubtitle(probe: PlayProbe): ProbeStream | null {
  const text = probe.subtitles.filter((s) => s.text);
  return text.find((s) => s.forced) ?? text.find((s) => s.default) ?? null;
}

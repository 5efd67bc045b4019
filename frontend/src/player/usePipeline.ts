// The player's ways to feed its video element besides a plain address: hls.js for generated playlists,
// and the remux pipeline (with its subtitles) when the element cannot play the file's own addresses.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';
import { invoke } from '../shell/bridge';
import type { PlayInfo } from '../shell/contract.gen';
import type { PlayProbe, SubtitleCue } from '../shell/contract.gen';
import { readUi } from '../shell/page';
import type { ProbeStream } from '../shell/contract.gen';
import { RemuxPipeline, chosenAudio, mergeCues, playableAsIs, remuxPlan } from './remux';
import { recoverFrom, remuxByName } from './rules';
import { audioByPreference, normaliseLanguage, subtitleByPreference } from './tracks';

export interface Choice {
  /** None plays the default audio track. */
  audio: ProbeStream | null;
  /** The subtitle stream shown; none is off. */
  subtitle: number | null;
}

export interface PipelineState {
  probe: PlayProbe | null;
  choice: Choice;
  /** A hand choice; `remux` asks for the remux, made again from where the picture stands. */
  choose: (choice: Choice, remux: boolean) => void;
  remuxing: boolean;
  remuxFailed: boolean;
  /** Mode `file`: whether the probe or the name has decided between address and remux. */
  decided: boolean;
  /** The remux is used without trying the file's own address. */
  remuxWanted: boolean;
  cue: string | null;
  seek: (to: number) => void;
  /** A media element error while remuxing. */
  mediaError: () => void;
}

interface Options {
  id: number;
  info: PlayInfo | null;
  address: string | undefined;
  failedAll: boolean;
  video: RefObject<HTMLVideoElement>;
  startAt: () => number;
  nextAddress: () => void;
  time: number;
}

function useStream({ info, address, video, nextAddress }: Options) {
  useEffect(() => {
    const v = video.current;
    if (info?.mode !== 'stream' || !address || !v) return;
    let hls: { destroy(): void } | null = null;
    let stop = false;
    // Loaded only by the player, and only for generated playlists.
    void import('hls.js').then(({ default: Hls }) => {
      if (stop) return;
      const h = new Hls({ enableWorker: false });
      hls = h;
      h.on(Hls.Events.ERROR, (_e, data) => {
        if (data.fatal) nextAddress();
      });
      h.loadSource(address);
      h.attachMedia(v);
    });
    return () => {
      stop = true;
      hls?.destroy();
    };
  }, [info?.mode, address, video, nextAddress]);
}

const supports = (type: string) => typeof MediaSource !== 'undefined' && MediaSource.isTypeSupported(type);

// Whether a file needs the remux before its own address is tried: a chosen audio track other than the
// default or a chosen subtitle asks for it; else the name, and for the MP4 family whether the page takes its
// tracks. `decided` stays false in mode `file` until the probe has answered, so that no address is tried before.
function useRemuxWanted(
  id: number,
  info: PlayInfo | null,
  probed: { current: PlayProbe | null },
  setChoice: (c: Choice) => void,
): { wanted: boolean; decided: boolean; want: () => void } {
  const [wanted, setWanted] = useState(false);
  const [decided, setDecided] = useState(false);
  const name = info?.name ?? '';
  const mode = info?.mode;
  useEffect(() => {
    if (mode !== 'file') return;
    const by = remuxByName(name);
    let stop = false;
    invoke('play_probe', { id })
      .then((probe) => {
        if (stop) return;
        probed.current = probe;
        const fallback = chosenAudio(probe);
        const audio = audioByPreference(probe.audio, readUi('playerAudioLanguage', null)) ?? fallback;
        const preference = readUi('playerSubtitle', null);
        const subtitle = subtitleByPreference(probe.subtitles, normaliseLanguage(audio?.language), preference);
        setChoice({ audio: audio === fallback ? null : audio, subtitle: subtitle?.index ?? null });
        const video = probe.video;
        const refused =
          by === 'probe' &&
          ((video && !playableAsIs('video', video, supports)) || (audio && !playableAsIs('audio', audio, supports)));
        setWanted(by === 'remux' || audio !== fallback || !!subtitle || !!refused);
      })
      .catch(() => !stop && setWanted(by === 'remux'))
      .finally(() => !stop && setDecided(true));
    return () => {
      stop = true;
    };
  }, [id, name, mode, probed, setChoice]);
  return { wanted, decided, want: useCallback(() => setWanted(true), []) };
}

export function usePipeline(options: Options): PipelineState {
  const { id, info, video, startAt, time } = options;
  useStream(options);
  const probed = useRef<PlayProbe | null>(null);
  const [choice, setChoice] = useState<Choice>({ audio: null, subtitle: null });
  const { wanted, decided, want } = useRemuxWanted(id, info, probed, setChoice);
  const failedAll = options.failedAll || wanted;
  const [remuxing, setRemuxing] = useState(false);
  const [remuxFailed, setRemuxFailed] = useState(false);
  const [run, setRun] = useState<number | null>(null);
  const [cues, setCues] = useState<Record<number, SubtitleCue[]>>({});
  const [encodeLevel, setEncodeLevel] = useState(0);
  const [restarts, setRestarts] = useState(0);
  const resumeAt = useRef<number | null>(null);
  const pipeline = useRef<RemuxPipeline | null>(null);

  useEffect(() => {
    // Only a file is remuxed; two tracks, like a stream, end at the failure card.
    if (!failedAll || info?.mode !== 'file') return;
    let stop = false;
    setRemuxing(true);
    void (async () => {
      try {
        const probe = probed.current ?? (await invoke('play_probe', { id }));
        probed.current = probe;
        // The element is made again for the remux: wait for it.
        await new Promise((r) => window.setTimeout(r, 0));
        const v = video.current;
        if (stop || !v) return;
        const plan = remuxPlan(probe, choice.audio ?? chosenAudio(probe), encodeLevel, supports);
        if (!plan) throw new Error('cannot encode video');
        const at = resumeAt.current ?? startAt();
        pipeline.current = new RemuxPipeline(v, id, plan, at, () => setRemuxFailed(true), setRun);
      } catch {
        if (!stop) setRemuxFailed(true);
      }
    })();
    return () => {
      stop = true;
      pipeline.current?.destroy();
      pipeline.current = null;
    };
    // The audio track is part of the remux request: a new choice makes the pipeline again.
  }, [failedAll, info?.mode, id, video, startAt, encodeLevel, restarts, choice.audio]);

  const mediaError = useCallback(() => {
    const v = video.current;
    const time = v?.currentTime ?? 0;
    const next = recoverFrom({
      proven: pipeline.current?.proven ?? false,
      restarts,
      encodeLevel,
      canEncodeVideo: probed.current?.canEncodeVideo ?? false,
      time,
    });
    if (next.kind === 'restart') {
      resumeAt.current = next.at;
      setRestarts(next.restarts);
    } else if (next.kind === 'raise') {
      resumeAt.current = time;
      setEncodeLevel(next.encodeLevel);
    } else setRemuxFailed(true);
  }, [video, restarts, encodeLevel]);

  // The subtitle file grows while ffmpeg writes it: read on from where the last read stopped. Each
  // stream's cues stay for the window's life, so a stream chosen again shows at once what was read.
  useEffect(() => {
    const subtitle = choice.subtitle;
    if (run == null || subtitle == null) return;
    let from = 0;
    let stop = false;
    let timer = 0;
    const poll = async () => {
      if (document.visibilityState === 'visible') {
        try {
          const got = await invoke('play_subtitles', { id, run, stream: subtitle, from });
          if (stop) return;
          from = got.next;
          if (got.cues.length) setCues((all) => ({ ...all, [subtitle]: mergeCues(all[subtitle] ?? [], got.cues) }));
        } catch {
          // read again at the next tick
        }
      }
      if (!stop) timer = window.setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [id, run, choice.subtitle]);

  const choose = useCallback(
    (next: Choice, remux: boolean) => {
      setChoice(next);
      if (!remux) return;
      resumeAt.current = video.current?.currentTime ?? resumeAt.current;
      want();
    },
    [video, want],
  );

  const seek = useCallback((to: number) => pipeline.current?.seek(to), []);
  const shown = (choice.subtitle == null ? [] : (cues[choice.subtitle] ?? [])).find(
    (c) => c.start <= time && time < c.end,
  );
  return {
    probe: probed.current,
    choice,
    choose,
    remuxing,
    remuxFailed,
    decided,
    remuxWanted: wanted,
    cue: shown ? shown.text : null,
    seek,
    mediaError,
  };
}

import { describe, expect, it } from 'vitest';
import type { PlayProbe, ProbeStream } from '../src/shell/contract.gen';
import { chosenAudio, mergeCues, remuxPlan, shownSubtitle } from '../src/player/remux';

const stream = (over: Partial<ProbeStream>): ProbeStream => ({
  index: 0,
  codec: '',
  codecString: null,
  channels: null,
  language: null,
  title: null,
  default: false,
  hdr: null,
  text: false,
  forced: false,
  sdh: false,
  commentary: false,
  described: false,
  ...over,
});

const h264 = stream({ index: 0, codec: 'h264', codecString: 'avc1.640028' });
const hevc = stream({ index: 0, codec: 'hevc', codecString: 'hvc1.1.6.L120.B0' });
const aac = stream({ index: 1, codec: 'aac', codecString: 'mp4a.40.2', channels: 2 });
const ac3 = stream({ index: 1, codec: 'ac3', codecString: 'ac-3', channels: 6 });
const srt = stream({ index: 2, codec: 'subrip', text: true });
const forced = stream({ index: 3, codec: 'subrip', text: true, forced: true });
const pgs = stream({ index: 4, codec: 'hdmv_pgs_subtitle' });

const probe = (video: ProbeStream | null, audio: ProbeStream[], canEncodeVideo = true): PlayProbe => ({
  duration: 60,
  video,
  audio,
  subtitles: [srt, forced, pgs],
  canEncodeVideo,
});

// Like chromium: H.264 and AAC, no HEVC, no AC-3.
const chromium = (type: string) => /avc1|mp4a/.test(type);

describe('remux plan', () => {
  it.each([
    [
      'H.264 and AC-3: the audio is encoded, the video copied',
      probe(h264, [ac3]),
      0,
      false,
      true,
      'avc1.640028,mp4a.40.2',
    ],
    ['H.264 and AAC at level 0: both copied', probe(h264, [aac]), 0, false, false, 'avc1.640028,mp4a.40.2'],
    ['level 1 encodes the audio', probe(h264, [aac]), 1, false, true, 'avc1.640028,mp4a.40.2'],
    ['level 2 encodes the video too', probe(h264, [aac]), 2, true, true, 'avc1.640028,mp4a.40.2'],
    ['HEVC the page refuses is encoded', probe(hevc, [aac]), 0, true, false, 'avc1.640028,mp4a.40.2'],
  ])('%s', (_name, p, level, encodeVideo, encodeAudio, codecs) => {
    const plan = remuxPlan(p, chosenAudio(p), level, chromium);
    expect(plan?.request.encodeVideo).toBe(encodeVideo);
    expect(plan?.request.encodeAudio).toBe(encodeAudio);
    expect(plan?.type).toBe(`video/mp4; codecs="${codecs}"`);
    expect(plan?.request.subtitleStreams).toEqual([2, 3]);
  });

  it('has no plan when the video must be encoded and cannot be', () => {
    expect(remuxPlan(probe(hevc, [aac], false), aac, 0, chromium)).toBeNull();
  });

  it('passes copied HEVC through with its tag when the page takes it', () => {
    const plan = remuxPlan(probe(hevc, []), null, 0, () => true);
    expect(plan?.request).toMatchObject({
      videoCodec: 'hevc',
      videoTag: 'hvc1',
      encodeVideo: false,
      audioStream: null,
    });
    expect(plan?.type).toBe('video/mp4; codecs="hvc1.1.6.L120.B0"');
  });

  it('plays audio alone as audio/mp4', () => {
    expect(remuxPlan(probe(null, [aac]), aac, 0, chromium)?.type).toBe('audio/mp4; codecs="mp4a.40.2"');
  });
});

describe('tracks and cues', () => {
  it('takes the default audio, else the first', () => {
    const second = { ...aac, index: 2, default: true };
    expect(chosenAudio(probe(h264, [ac3, second]))?.index).toBe(2);
    expect(chosenAudio(probe(h264, [ac3, aac]))?.index).toBe(1);
    expect(chosenAudio(probe(h264, []))).toBeNull();
  });

  it('shows the forced text subtitle first', () => {
    expect(shownSubtitle(probe(h264, []))?.index).toBe(3);
  });

  it('keeps a cue read twice once', () => {
    const a = { start: 1, end: 2, text: 'a' };
    const b = { start: 3, end: 4, text: 'b' };
    expect(mergeCues([a], [a, b])).toEqual([a, b]);
  });
});

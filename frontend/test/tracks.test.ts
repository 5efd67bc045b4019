import { describe, expect, it } from 'vitest';
import type { ProbeStream } from '../src/shell/contract.gen';
import {
  audioByPreference,
  channelLayout,
  codecName,
  flagCountry,
  labelTrack,
  matchesSearch,
  normaliseLanguage,
  resolutionBadge,
  sortSubtitles,
  subtitleByPreference,
  titleAndTag,
  type LanguageNames,
} from '../src/player/tracks';
import { keyAction } from '../src/player/rules';
import { flagPicture } from '../src/player/flags';

const stream = (over: Partial<ProbeStream>): ProbeStream => ({
  index: 0,
  codec: '',
  codecString: null,
  channels: null,
  language: null,
  title: null,
  default: false,
  hdr: null,
  text: true,
  forced: false,
  sdh: false,
  commentary: false,
  described: false,
  ...over,
});

// A small stand-in for the system's language names, so that labels do not depend on the machine's ICU data.
const NAMES: Record<string, Record<string, string>> = {
  en: { de: 'German', en: 'English', es: 'Spanish', fr: 'French', pt: 'Portuguese' },
  de: { de: 'deutsch', en: 'englisch', es: 'spanisch', fr: 'französisch' },
  es: { es: 'español' },
  fr: { fr: 'français' },
};
const names: LanguageNames = (code, inLanguage) => NAMES[inLanguage]?.[code] ?? null;

describe('normaliseLanguage', () => {
  it.each([
    ['ger', 'de'],
    ['DEU', 'de'],
    ['de', 'de'],
    ['pt-BR', 'pt'],
    ['es_419', 'es'],
    ['chi', 'zh'],
    ['cmn', 'zh'],
    ['yue', 'yue'],
    ['tgl', 'fil'],
    ['nob', 'no'],
    ['nno', 'nn'],
    ['und', null],
    ['zxx', null],
    ['mul', null],
    ['qaa', null],
    ['', null],
    [null, null],
    ['xyz', 'xyz'],
    ['tlh-Latn', 'tlh'],
  ])('%s → %s', (code, want) => expect(normaliseLanguage(code)).toBe(want));
});

describe('audio by preference', () => {
  const tracks = [
    stream({ index: 1, language: 'eng', default: true }),
    stream({ index: 2, language: 'ger', commentary: true }),
    stream({ index: 3, language: 'ger', title: 'Director’s Commentary' }),
    stream({ index: 4, language: 'ger', described: true }),
    stream({ index: 5, language: 'deu' }),
    stream({ index: 6, language: 'deu', default: true }),
    stream({ index: 7, language: 'fre' }),
  ];
  it.each([
    ['none without a preference', null, null],
    ['the default one of the language, passing commentaries and descriptions', 'de', 6],
    ['the first when none is default', 'fr', 7],
    ['none in a language the file lacks', 'ja', null],
  ])('%s', (_name, preferred, want) => expect(audioByPreference(tracks, preferred)?.index ?? null).toBe(want));
});

describe('subtitle by preference', () => {
  const en = stream({ index: 10, language: 'eng' });
  const enSdh = stream({ index: 11, language: 'eng', title: 'English CC' });
  const enForced = stream({ index: 12, language: 'eng', title: 'Forced' });
  const deForced = stream({ index: 13, language: 'ger', forced: true });
  const frDefault = stream({ index: 14, language: 'fre', default: true });
  const dePictures = stream({ index: 15, language: 'ger', text: false });
  const all = [en, enSdh, enForced, deForced, frDefault];
  it.each([
    ['the preferred language, SDH as preferred', all, 'en', { language: 'en', sdh: true }, 11],
    ['the preferred language, not SDH', all, 'en', { language: 'en', sdh: false }, 10],
    [
      'a forced one is never the pick for the language',
      [enForced, frDefault],
      'en',
      { language: 'en', sdh: false },
      12,
    ],
    ['else the forced one in the audio language', all, 'de', { language: 'ja', sdh: false }, 13],
    ['any forced one when the audio has no language', [deForced, frDefault], null, null, 13],
    ['turned off stays off', [en, frDefault], 'de', { language: null, sdh: false }, null],
    ['turned off still shows the audio language forced', all, 'de', { language: null, sdh: false }, 13],
    ['no preference: the default one', [en, frDefault], 'de', null, 14],
    ['picture subtitles never count', [dePictures], 'de', { language: 'de', sdh: false }, null],
  ])('%s', (_name, tracks, audio, preference, want) =>
    expect(subtitleByPreference(tracks, audio, preference)?.index ?? null).toBe(want),
  );
});

describe('flags', () => {
  it.each([
    ['ger', null, 'DE'],
    ['spa', 'Latino', 'MX'],
    ['spa', 'Español (Latinoamérica)', 'MX'],
    ['spa', 'Español (España)', 'ES'],
    ['spa', 'Castilian', 'ES'],
    ['es-419', null, 'MX'],
    ['pt-BR', null, 'BR'],
    ['por', 'Brasil', 'BR'],
    ['fre', 'Québec', 'CA'],
    ['eng', 'English (US)', 'US'],
    ['eng', 'american', 'US'],
    ['eng', 'USA', 'US'],
    ['eng', 'Focus', 'GB'],
    ['eng', 'American', 'GB'],
    ['eng', 'BUSAN', 'GB'],
    ['eng', 'british', 'GB'],
    ['eng', 'UK', 'GB'],
    ['chi', 'Cantonese', 'HK'],
    ['chi', 'Taiwan', 'TW'],
    ['cat', null, null],
    ['und', 'Latino', null],
    [null, 'American', null],
  ])('%s with the title %s shows %s', (language, title, want) => expect(flagCountry(language, title)).toBe(want));

  it('has a picture for the named countries only', () => {
    expect(flagPicture('DE')).toMatch(/de\.svg/);
    expect(flagPicture('MX')).toMatch(/mx\.svg/);
    expect(flagPicture('AD')).toBeNull();
    expect(flagPicture(null)).toBeNull();
  });
});

describe('track labels', () => {
  it.each([
    [
      'a language name, the title cleaned of what the label says otherwise',
      stream({ language: 'ger', title: 'German [SDH]' }),
      'en',
      { name: 'German', detail: '', flag: 'DE', language: 'de', sdh: true, forced: false },
    ],
    [
      'capitalised in the UI language, the local name taken out',
      stream({ language: 'spa', title: 'Español - Latino (Forced)' }),
      'de',
      { name: 'Spanisch', detail: 'Latino', flag: 'MX', forced: true },
    ],
    [
      'the English name taken out of a title read in German',
      stream({ language: 'fre', title: 'French commentary' }),
      'de',
      { name: 'Französisch', detail: 'commentary', commentary: true },
    ],
    [
      'no language: the cleaned title is the name',
      stream({ language: 'und', title: '  Director - ' }),
      'en',
      { name: 'Director', detail: '', flag: null, language: null },
    ],
    ['neither language nor title', stream({}), 'en', { name: null, detail: '' }],
    [
      'a language without a system name shows its code',
      stream({ language: 'tlh', title: 'Hearing Impaired' }),
      'en',
      { name: 'TLH', detail: '', sdh: true },
    ],
  ])('%s', (_name, track, ui, want) => expect(labelTrack(track, ui, names)).toMatchObject(want));
});

describe('codec, channels and resolution', () => {
  it.each([
    ['eac3', 'Dolby Digital+'],
    ['ac3', 'Dolby Digital'],
    ['truehd', 'Dolby TrueHD'],
    ['wmav2', 'WMA'],
    ['amr_wb', 'AMR'],
    ['pcm_s16le', 'PCM'],
    ['dts', 'DTS'],
    ['speex', 'SPEEX'],
  ])('codec %s is %s', (codec, want) => expect(codecName(codec)).toBe(want));

  it.each([
    [1, false, 'Mono'],
    [2, false, 'Stereo'],
    [1, true, ''],
    [2, true, ''],
    [3, true, '2.1'],
    [6, true, '5.1'],
    [7, false, '6.1'],
    [8, false, '7.1'],
    [4, false, '4 ch'],
    [0, false, ''],
    [null, false, ''],
  ])('%s channels (badge %s) is "%s"', (n, badge, want) => expect(channelLayout(n, badge)).toBe(want));

  it.each([
    [7680, 4320, '8K'],
    [3840, 1600, '4K'],
    [2560, 1440, '1440p'],
    [1920, 800, '1080p'],
    [1280, 720, '720p'],
    [1024, 576, '576p'],
    [640, 360, '360p'],
  ])('%sx%s is %s', (w, h, want) => expect(resolutionBadge(w, h)).toBe(want));
});

describe('title and tag of a file name', () => {
  it.each([
    ['The.Show.S01E02.1080p.WEB-DL.mkv', 'The Show', 'S01E02'],
    ['My Film (2).mp4', 'My Film', null],
    ['Movie.2019.2160p.mkv', 'Movie', '2019'],
    ['show_name_3x07_720p.mp4', 'show name', '3X07'],
    ['Some.Show.s02-e113.mkv', 'Some Show', 'S02E113'],
    ['Film.Title.-.1080p.x264.mkv', 'Film Title', null],
    ['2012.1080p.BluRay.mkv', '2012', null],
    ['holiday.mp4', 'holiday', null],
    ['Clip.Of.Something.webm', 'Clip Of Something', null],
  ])('%s → %s, %s', (name, title, tag) => expect(titleAndTag(name)).toEqual({ title, tag }));
});

describe('the subtitle list of the panel', () => {
  const labelled = (over: Partial<ProbeStream>) => {
    const track = stream(over);
    return { track, label: labelTrack(track, 'en', names) };
  };
  const items = [
    labelled({ index: 1, language: 'fre' }),
    labelled({ index: 2, language: 'eng', title: 'SDH' }),
    labelled({ index: 3, language: 'eng', forced: true }),
    labelled({ index: 4, language: 'eng' }),
    labelled({ index: 5, language: 'ger' }),
    labelled({ index: 6, language: 'spa', title: 'Latino' }),
    labelled({ index: 7, language: 'spa' }),
    labelled({ index: 8 }),
  ];

  it('puts the languages that matter first, then orders by name, forced after, SDH after, then detail', () => {
    const { sorted, first } = sortSubtitles(items, ['de', 'en', null]);
    expect(sorted.map((t) => t.track.index)).toEqual([5, 4, 2, 3, 1, 7, 6, 8]);
    expect(first).toBe(4);
  });

  it('searches name, detail and language', () => {
    const hits = (q: string) => items.filter((t) => matchesSearch(t, q)).map((t) => t.track.index);
    expect(hits('latino')).toEqual([6]);
    expect(hits('ENG')).toEqual([2, 3, 4]);
    expect(hits('spanish')).toEqual([6, 7]);
    expect(hits('klingon')).toEqual([]);
  });
});

describe('player keys', () => {
  const press = (key: string, mods: Partial<Record<'shiftKey' | 'ctrlKey' | 'metaKey' | 'altKey', boolean>> = {}) =>
    keyAction({ key, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...mods });
  it.each([
    ['Ctrl+W', press('w', { ctrlKey: true }), { kind: 'close' }],
    ['Cmd+W', press('W', { metaKey: true }), { kind: 'close' }],
    ['7', press('7'), { kind: 'fraction', tenths: 7 }],
    ['Space', press(' '), { kind: 'toggle' }],
    ['k', press('k'), { kind: 'toggle' }],
    ['Left', press('ArrowLeft'), { kind: 'jump', by: -5 }],
    ['Shift+Right', press('ArrowRight', { shiftKey: true }), { kind: 'jump', by: 30 }],
    ['j', press('j'), { kind: 'jump', by: -10 }],
    ['l', press('l'), { kind: 'jump', by: 10 }],
    ['Home', press('Home'), { kind: 'home' }],
    ['Down', press('ArrowDown'), { kind: 'volume', by: -0.05 }],
    ['m', press('m'), { kind: 'mute' }],
    ['f', press('f'), { kind: 'fullscreen' }],
    ['c', press('c'), { kind: 'subtitles' }],
    ['a', press('a'), { kind: 'audio' }],
    [']', press(']'), { kind: 'speed', up: true }],
    [',', press(','), { kind: 'frame', by: -1 / 24 }],
    ['Escape', press('Escape'), { kind: 'escape' }],
    ['Ctrl+K is the page’s', press('k', { ctrlKey: true }), null],
    ['x does nothing', press('x'), null],
  ])('%s', (_name, got, want) => expect(got).toEqual(want));
});

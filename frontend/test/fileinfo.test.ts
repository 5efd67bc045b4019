import { describe, expect, it } from 'vitest';
import { Fragment, type VNode } from 'preact';
import { FileHead } from '../src/fileinfo/sections';
import {
  fileInfoReducer,
  initialFileInfo,
  shownFields,
  type FileInfoAction,
  type FileInfoState,
} from '../src/fileinfo/state';
import {
  AUDIO_ONLY,
  buildAddRequest,
  canDownload,
  folderForCategory,
  knownSize,
  needsProbe,
  pathWithFolder,
  renameForAudio,
  resumability,
  sameAddress,
  shownSize,
  siteName,
  type Choices,
  type MediaInfo,
  type PendingDownload,
  type ProbeResult,
} from '../src/fileinfo/model';

const offer: PendingDownload = {
  id: 3,
  url: 'https://example.test/a.mp4',
  referer: 'https://example.test/',
  fileName: null,
  size: 99,
  mime: null,
  source: 'browser',
  pageUrl: null,
  pageTitle: null,
  kind: null,
  hasCookies: false,
  refreshTarget: null,
};

const probe = (over: Partial<ProbeResult> = {}): ProbeResult => ({
  url: 'https://example.test/a.mp4',
  finalUrl: 'https://example.test/a.mp4',
  fileName: 'a.mp4',
  size: 1000,
  resumable: true,
  mime: 'video/mp4',
  kind: 'http',
  category: 'video',
  saveDir: '/v',
  media: null,
  duplicateOf: null,
  fileExists: false,
  warning: null,
  needsTool: null,
  ...over,
});

const siteMedia: MediaInfo = {
  kind: 'site',
  variants: [
    { id: 'hd', label: '1080p', width: 1920, height: 1080, bandwidth: null, codecs: null, size: 500 },
    { id: 'sd', label: '480p', width: 854, height: 480, bandwidth: null, codecs: null },
  ],
  audio: [{ id: 'au', label: 'm4a', width: null, height: null, bandwidth: null, codecs: null, size: 40 }],
  duration: 61,
  encrypted: false,
  live: false,
};

const choices = (over: Partial<Choices> = {}): Choices => ({
  address: ' https://example.test/a.mp4 ',
  path: '/v/a.mp4',
  category: 'video',
  note: '',
  variant: null,
  audioTrack: null,
  audioOnly: false,
  duplicateAction: 'rename',
  playWhileDownloading: true,
  rememberFolder: false,
  ...over,
});

describe('sameAddress', () => {
  it.each([
    ['https://Example.test/a b', 'https://example.test/a%20b', true],
    ['https://example.test', 'https://example.test/', true],
    ['https://example.test/a', 'https://example.test/b', false],
    ['  not an address ', 'not an address', true],
    ['not an address', 'https://example.test/', false],
  ])('%s and %s: %s', (a, b, same) => expect(sameAddress(a, b)).toBe(same));
});

describe('renameForAudio', () => {
  it.each([
    ['clip.mp4', true, 'clip.m4a'],
    ['clip.m4a', false, 'clip.mp4'],
    ['clip.M4A', false, 'clip.mp4'],
    ['clip', true, 'clip.m4a'],
    ['.m4a', false, 'video.mp4'],
    ['', true, 'audio.m4a'],
    ['clip.webm', false, 'clip.webm'],
    ['my.talk.mkv', true, 'my.talk.m4a'],
  ])('%s to audio only %s gives %s', (name, audio, want) => expect(renameForAudio(name, audio)).toBe(want));
});

describe('siteName', () => {
  it.each([
    ['youtube', 'YouTube'],
    ['YOUTUBE', 'YouTube'],
    ['vimeo', 'Vimeo'],
    [null, ''],
  ])('%s is shown as %s', (site, want) => expect(siteName(site)).toBe(want));
});

describe('shownSize and canDownload', () => {
  it('takes the chosen site item, else the probe, else the offer', () => {
    const site = probe({ kind: 'site', media: siteMedia, size: 7 });
    expect(shownSize(offer, site, { audioOnly: false, variant: 'hd' })).toBe(500);
    expect(shownSize(offer, site, { audioOnly: false, variant: 'sd' })).toBeNull();
    expect(shownSize(offer, site, { audioOnly: true, variant: 'hd' })).toBe(40);
    expect(shownSize(offer, probe({ size: null }), { audioOnly: false, variant: null })).toBe(99);
    expect(shownSize(offer, probe(), { audioOnly: false, variant: null })).toBe(1000);
  });

  it.each([
    ['a loaded offer and a valid address', probe(), 'https://example.test/x', false, false, true],
    ['while checking', probe(), 'https://example.test/x', true, false, false],
    ['while adding', probe(), 'https://example.test/x', false, true, false],
    ['an invalid address', probe(), 'example', false, false, false],
    [
      'an encrypted stream',
      probe({ media: { ...siteMedia, encrypted: true } }),
      'https://example.test/x',
      false,
      false,
      false,
    ],
    ['a live stream', probe({ media: { ...siteMedia, live: true } }), 'https://example.test/x', false, false, false],
    ['a site page without media', probe({ kind: 'site' }), 'https://example.test/x', false, false, false],
    ['a failed probe', null, 'https://example.test/x', false, false, true],
  ])('%s', (_, p, address, checking, adding, want) =>
    expect(canDownload(offer, p, address, checking, adding)).toBe(want),
  );
});

describe('buildAddRequest', () => {
  it('a plain file: trimmed address, name and folder from the path, no media fields', () => {
    expect(buildAddRequest(offer, probe(), choices({ note: 'n' }), true, null, true)).toEqual({
      url: 'https://example.test/a.mp4',
      fileName: 'a.mp4',
      saveDir: '/v',
      category: 'video',
      description: 'n',
      referer: 'https://example.test/',
      startNow: true,
      queueId: null,
      duplicateAction: null,
      kind: 'http',
      mediaVariant: null,
      mediaAudio: null,
      mediaAudioOnly: false,
      playWhileDownloading: true,
      sizeHint: 1000,
      rememberDir: false,
    });
  });

  it('falls back to the probe for an empty name or folder, and to the offer for the kind', () => {
    const req = buildAddRequest({ ...offer, kind: 'ftp' }, null, choices({ path: '' }), false, 'main', false);
    expect([req.fileName, req.saveDir, req.kind, req.queueId, req.playWhileDownloading]).toEqual([
      null,
      null,
      'ftp',
      'main',
      false,
    ]);
    const req2 = buildAddRequest(offer, probe(), choices({ path: 'only-name.mp4' }), false, null, true);
    expect([req2.fileName, req2.saveDir]).toEqual(['only-name.mp4', '/v']);
  });

  it('site media: the variant unless audio only, the size hint of the chosen item, the duplicate answer', () => {
    const p = probe({ kind: 'site', media: siteMedia, fileExists: true });
    const video = buildAddRequest(
      offer,
      p,
      choices({ variant: 'hd', audioTrack: 'au', duplicateAction: 'overwrite' }),
      true,
      null,
      true,
    );
    expect([video.mediaVariant, video.mediaAudio, video.mediaAudioOnly, video.sizeHint, video.duplicateAction]).toEqual(
      ['hd', 'au', false, 500, 'overwrite'],
    );
    const audio = buildAddRequest(
      offer,
      p,
      choices({ variant: 'hd', audioTrack: 'au', audioOnly: true }),
      true,
      null,
      true,
    );
    expect([audio.mediaVariant, audio.mediaAudio, audio.mediaAudioOnly, audio.sizeHint]).toEqual([
      null,
      'au',
      true,
      40,
    ]);
  });
});

describe('the folder a category gives', () => {
  const settings = {
    defaultSaveDir: '/home/u/Downloads',
    useCategoryFolders: true,
    categories: [
      { id: 'video', saveDir: '/home/u/Videos' },
      { id: 'empty', saveDir: '' },
    ],
  };
  it.each([
    [settings, 'video', '/home/u/Videos'],
    // Category folders off: the folder stays the one the answer gave (the download folder, or the one asked for).
    [{ ...settings, useCategoryFolders: false }, 'video', ''],
    [settings, 'unknown', ''],
    [null, 'video', ''],
  ])('%#', (s, id, want) => expect(folderForCategory(s, id)).toBe(want));

  it.each([
    ['/a/b/name.zip', '/c', '/c/name.zip'],
    ['name.zip', 'C:\\dl', 'C:\\dl\\name.zip'],
    ['/a/name.zip', '', '/a/name.zip'],
    ['/a/name.zip', '/c/', '/c/name.zip'],
  ])('%s moved to %s is %s', (path, folder, want) => expect(pathWithFolder(path, folder)).toBe(want));
});

describe('fileInfoReducer', () => {
  const base = (over: Partial<FileInfoState> = {}): FileInfoState => ({
    ...fileInfoReducer(initialFileInfo(false), { type: 'offer', offer }),
    ...over,
  });
  const redirected = probe({
    url: 'https://cdn.example.test/a.mp4',
    saveDir: '/d',
    fileName: 'b.mp4',
    category: 'video',
  });
  it.each<[string, FileInfoState, FileInfoAction, Partial<FileInfoState>]>([
    [
      'an answer follows a redirect in the field it was asked for',
      base(),
      { type: 'probed', answer: redirected, asked: offer.url, keepNaming: false },
      { address: redirected.url, probedAddress: redirected.url, path: '/d/b.mp4', category: 'video', checking: false },
    ],
    [
      'an address edited while the probe ran stays as typed',
      base({ address: 'https://other.test/x' }),
      { type: 'probed', answer: redirected, asked: offer.url, keepNaming: false },
      { address: 'https://other.test/x', probedAddress: null, path: '/d/b.mp4' },
    ],
    [
      'a name the user chose is kept',
      base({ path: '/mine/x.mp4', nameTouched: true, category: 'general' }),
      { type: 'probed', answer: redirected, asked: offer.url, keepNaming: true },
      { path: '/mine/x.mp4', category: 'general', probe: redirected },
    ],
    [
      'a failure clears checking and keeps the last answer',
      base({ probe: redirected }),
      { type: 'probeFailed', error: 'timed out' },
      { error: 'timed out', checking: false, probe: redirected },
    ],
    [
      'a category moves an untouched name to its folder',
      base({ path: '/d/b.mp4' }),
      { type: 'category', id: 'music', folder: '/m' },
      { category: 'music', path: '/m/b.mp4' },
    ],
    [
      'a category leaves a chosen name where it is',
      base({ path: '/d/b.mp4', nameTouched: true }),
      { type: 'category', id: 'music', folder: '/m' },
      { category: 'music', path: '/d/b.mp4' },
    ],
    [
      'audio only keeps the video choice and renames the file',
      base({ path: '/d/b.mp4', variant: 'v1' }),
      { type: 'quality', value: AUDIO_ONLY },
      { audioOnly: true, variant: 'v1', path: '/d/b.m4a' },
    ],
    [
      'tool progress counts only while installing',
      base(),
      { type: 'toolProgress', progress: { tool: 'yt-dlp', downloaded: 1, total: 2 } },
      { toolProgress: null },
    ],
  ])('%s', (_, state, action, want) => {
    expect(fileInfoReducer(state, action)).toMatchObject(want);
  });
});

describe('typing into the folder and name fields', () => {
  const start = (): FileInfoState => ({
    ...fileInfoReducer(initialFileInfo(false), { type: 'offer', offer }),
    path: '/d/a.mp4',
  });
  const typeInto = (s: FileInfoState, field: 'folder' | 'name', text: string) => {
    let state: FileInfoState = { ...s };
    // One keystroke at a time, as the field sends it, starting from an emptied field.
    state = fileInfoReducer(state, { type: 'typed', field, text: '' });
    for (let i = 1; i <= text.length; i++)
      state = fileInfoReducer(state, { type: 'typed', field, text: text.slice(0, i) });
    return state;
  };
  it.each<[string, 'folder' | 'name', string, { folder: string; name: string }, string, string]>([
    [
      'a folder with separators',
      'folder',
      '/srv/media/x',
      { folder: '/srv/media/x', name: 'a.mp4' },
      '/srv/media/x',
      'a.mp4',
    ],
    ['a folder ending in its separator', 'folder', '/srv/', { folder: '/srv/', name: 'a.mp4' }, '/srv', 'a.mp4'],
    [
      'a Windows folder',
      'folder',
      'C:\\Users\\me',
      { folder: 'C:\\Users\\me', name: 'a.mp4' },
      'C:\\Users\\me',
      'a.mp4',
    ],
    ['a name with a folder in it', 'name', 'sub/b.mp4', { folder: '/d', name: 'sub/b.mp4' }, '/d/sub', 'b.mp4'],
  ])('%s stays as typed and is split only for the add', (_, field, text, shown, saveDir, fileName) => {
    const state = typeInto(start(), field, text);
    expect(shownFields(state)).toEqual(shown);
    expect(state.nameTouched).toBe(true);
    const req = buildAddRequest(offer, probe(), { ...choices(), path: state.path }, true, null, false);
    expect([req.saveDir, req.fileName]).toEqual([saveDir, fileName]);
  });
  it('the chooser, a probe and a category replace what was typed', () => {
    const typed = typeInto(start(), 'folder', '/srv/');
    expect(shownFields(fileInfoReducer(typed, { type: 'path', path: '/x/y.mp4' }))).toEqual({
      folder: '/x',
      name: 'y.mp4',
    });
    const answer = probe({ saveDir: '/p', fileName: 'q.mp4' });
    const probed = fileInfoReducer(typed, { type: 'probed', answer, asked: offer.url, keepNaming: false });
    expect(shownFields(probed)).toEqual({ folder: '/p', name: 'q.mp4' });
    // Typing counts as choosing the place: a later category leaves it alone.
    const moved = fileInfoReducer(typed, { type: 'category', id: 'music', folder: '/m' });
    expect(shownFields(moved)).toEqual({ folder: '/srv/', name: 'a.mp4' });
  });
  it('audio only renames the file and keeps the folder as typed', () => {
    const typed = typeInto(start(), 'folder', '/srv/');
    const audio = fileInfoReducer(typed, { type: 'quality', value: AUDIO_ONLY });
    expect(shownFields(audio)).toEqual({ folder: '/srv/', name: 'a.m4a' });
    expect(audio.path).toBe('/srv/a.m4a');
  });
});

describe('when the address field is probed', () => {
  const a = 'https://example.test/a.mp4';
  const b = 'https://example.test/b.mp4';
  const cdn = 'https://cdn.example.test/a.mp4';
  it.each<[string, string, { asked: string; answered: string | null } | null, boolean]>([
    ['nothing probed yet', a, null, true],
    ['the address the running probe was asked', a, { asked: a, answered: null }, false],
    ['the same address written differently', 'https://EXAMPLE.test/a.mp4 ', { asked: a, answered: a }, false],
    ['the redirect the answer put in the field', cdn, { asked: a, answered: cdn }, false],
    ['another address', b, { asked: a, answered: a }, true],
    ['edited back to the offer after another was probed', a, { asked: b, answered: b }, true],
    ['not an address', 'example', { asked: a, answered: a }, false],
  ])('%s: %s', (_, text, newest, want) => expect(needsProbe(text, newest)).toBe(want));
});

describe('the size an add puts in the list', () => {
  it.each<[string, PendingDownload, ProbeResult | null, string, number | null]>([
    ['the probe knew it', { ...offer, size: null }, probe(), offer.url, 1000],
    ['before a probe, the offer knew it', offer, null, offer.url, 99],
    [
      'the field holds the redirect the probe followed',
      offer,
      probe({ url: 'https://cdn.test/a.mp4' }),
      'https://cdn.test/a.mp4',
      1000,
    ],
    ['the address was edited after the probe', offer, probe(), 'https://example.test/other.mp4', null],
    ['the probe could not tell', offer, probe({ size: null }), offer.url, null],
  ])('%s', (_, o, p, address, want) =>
    expect(knownSize(o, p, { address, audioOnly: false, variant: null })).toBe(want),
  );
});

// What File Info's head says, its own elements only (the icons and spinner draw nothing to read).
function headWords(node: unknown): string {
  if (node == null || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(headWords).join(' ');
  const v = node as VNode<{ children?: unknown }>;
  if (typeof v.type === 'function' && v.type !== Fragment) return '';
  return headWords(v.props?.children);
}

// File Info says "Resumable" or "Can't resume" only where the server said so: a probe that failed learned
// nothing, as before any probe.
describe('whether the file resumes', () => {
  it.each<[string, ProbeResult | null, string | null]>([
    ['before a probe', null, null],
    ['a server that takes ranges', probe(), 'Resumable'],
    ['a server that does not', probe({ resumable: false }), "Can't resume"],
    ['a probe that failed', probe({ resumable: false, size: null, mime: null, warning: 'Connection refused' }), null],
    [
      'a web page that answered, with its warning',
      probe({ resumable: false, mime: 'text/html', warning: 'This address is a web page, not a file.' }),
      "Can't resume",
    ],
    ['a site page', probe({ kind: 'site', resumable: false }), null],
  ])('%s', (_, p, says) => {
    expect(resumability(p)).toBe(says === null ? null : says === 'Resumable');
    const state = { ...initialFileInfo(false), checking: false, probe: p };
    const head = FileHead({
      state,
      media: null,
      siteMedia: null,
      name: 'a.mp4',
      size: null,
      typeName: 'mp4',
      dispatch: () => {},
    });
    const said = headWords(head);
    for (const text of ['Resumable', "Can't resume"]) expect(said.includes(text), said).toBe(text === says);
  });
});

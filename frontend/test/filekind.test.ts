import { describe, expect, it } from 'vitest';
import {
  addressesIn,
  canPlayWhileDownloading,
  fileExtension,
  fileKind,
  isActive,
  isAddress,
  isMedia,
  joinPath,
  splitPath,
} from '../src/format/filekind';

describe('fileKind', () => {
  it.each([
    ['video.MP4', 'video'],
    ['archive.tar.gz', 'archive'],
    ['README', 'generic'],
    ['song.flac', 'music'],
    ['setup.AppImage', 'program'],
    ['report.pdf', 'document'],
    ['photo.HEIC', 'image'],
    ['stream.m3u8', 'video'],
    ['clip.ts', 'video'],
    ['weird.abcdefghijk', 'generic'],
    ['dotted.', 'generic'],
    ['.bashrc', 'generic'],
    ['name.with space', 'generic'],
    ['x.unknown', 'generic'],
  ])('%s is %s', (name, kind) => {
    expect(fileKind(name)).toBe(kind);
  });

  it.each([
    ['a.TXT', 'txt'],
    ['noext', ''],
    ['a.b.c', 'c'],
    ['a.mp4?x', ''],
  ])('extension of %s', (name, ext) => expect(fileExtension(name)).toBe(ext));

  it('media and activity', () => {
    expect(isMedia('a.mkv')).toBe(true);
    expect(isMedia('a.mp3')).toBe(true);
    expect(isMedia('a.zip')).toBe(false);
    expect(isActive({ status: 'processing' })).toBe(true);
    expect(isActive({ status: 'queued' })).toBe(false);
  });

  it.each([
    [{ status: 'completed', kind: 'hls', fileName: 'a.mp4', mime: null }, false],
    [{ status: 'downloading', kind: 'site', fileName: 'a.bin', mime: null }, true],
    [{ status: 'stopped', kind: 'http', fileName: 'a.mkv', mime: null }, true],
    [{ status: 'stopped', kind: 'http', fileName: 'a.bin', mime: 'audio/ogg' }, true],
    [{ status: 'stopped', kind: 'http', fileName: 'a.bin', mime: 'application/zip' }, false],
  ] as const)('play while downloading %o', (d, out) => expect(canPlayWhileDownloading(d)).toBe(out));
});

describe('isAddress', () => {
  it.each([
    ['http://example.com/a', true],
    ['  HTTPS://example.com  ', true],
    ['ftp://host/file', true],
    ['ftps://host/file', true],
    ['http://a', false],
    ['http://ab', true],
    ['http:///path', false],
    ['http://.com', false],
    ['http://?x', false],
    ['http://#x', false],
    ['http://$x', false],
    ['http://exa mple.com', false],
    ['file:///etc/passwd', false],
    ['example.com', false],
    ['', false],
  ])('%s → %s', (text, out) => expect(isAddress(text)).toBe(out));
});

describe('addressesIn', () => {
  it.each([
    ['Get it from https://example.com/file.zip.', ['https://example.com/file.zip']],
    ['<a href="http://a.b/c">x</a> and (ftp://h/f) or [https://x.y/z]', ['http://a.b/c', 'ftp://h/f', 'https://x.y/z']],
    ["'https://q.r/s'?!", ['https://q.r/s']],
    ['https://a.b/1, https://a.b/2; https://a.b/1', ['https://a.b/1', 'https://a.b/2']],
    ['HTTP://UPPER.case/X!', ['HTTP://UPPER.case/X']],
    ['mailto:x@y.z and file:///tmp/a and https://', []],
    ['two:https://a.b/c?x=1&y=2:', ['https://a.b/c?x=1&y=2']],
  ])('%s', (text, out) => expect(addressesIn(text)).toEqual(out));
});

describe('paths', () => {
  it.each([
    ['/home/u/file.zip', '/home/u', 'file.zip'],
    ['C:\\Users\\u\\f.txt', 'C:\\Users\\u', 'f.txt'],
    ['name', '', 'name'],
    ['/top', '', 'top'],
  ])('splitPath %s', (p, folder, name) => expect(splitPath(p)).toEqual({ folder, name }));

  it.each([
    ['/home/u', 'a.zip', '/home/u/a.zip'],
    ['/home/u/', 'a.zip', '/home/u/a.zip'],
    ['C:\\Users', 'a.zip', 'C:\\Users\\a.zip'],
    ['C:\\Users\\', 'a.zip', 'C:\\Users\\a.zip'],
    ['C:\\x/y', 'a', 'C:\\x/y/a'],
    ['', 'a.zip', 'a.zip'],
  ])('joinPath %s + %s', (f, n, out) => expect(joinPath(f, n)).toBe(out));
});

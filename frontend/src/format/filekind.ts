import type { DownloadInfo } from '../shell/types';

export type FileKind = 'archive' | 'document' | 'music' | 'program' | 'video' | 'image' | 'generic';

const KINDS: [FileKind, string[]][] = [
  ['archive', ['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'zst', 'lz', 'lzh', 'cab', 'arj']],
  [
    'document',
    [
      'pdf',
      'doc',
      'docx',
      'xls',
      'xlsx',
      'ppt',
      'pptx',
      'txt',
      'rtf',
      'odt',
      'ods',
      'epub',
      'csv',
      'md',
      'json',
      'xml',
      'html',
      'htm',
    ],
  ],
  ['music', ['mp3', 'm4a', 'aac', 'flac', 'wav', 'ogg', 'opus', 'wma', 'aif', 'aiff', 'mid']],
  ['program', ['exe', 'msi', 'msix', 'dmg', 'pkg', 'iso', 'img', 'apk', 'deb', 'rpm', 'appimage', 'bin', 'app', 'jar']],
  [
    'video',
    ['mp4', 'mkv', 'avi', 'mov', 'webm', 'm4v', 'wmv', 'flv', '3gp', 'mpg', 'mpeg', 'ts', 'm3u8', 'mpd', 'ogv'],
  ],
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff', 'svg', 'heic', 'avif', 'ico']],
];

export function fileExtension(name: string): string {
  const m = /\.([A-Za-z0-9]{1,10})$/.exec(name);
  return m ? m[1].toLowerCase() : '';
}

export function fileKind(name: string): FileKind {
  const ext = fileExtension(name);
  if (!ext) return 'generic';
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind;
  return 'generic';
}

export function isMedia(name: string): boolean {
  const k = fileKind(name);
  return k === 'video' || k === 'music';
}

export function isActive(d: Pick<DownloadInfo, 'status'>): boolean {
  return d.status === 'connecting' || d.status === 'downloading' || d.status === 'processing';
}

export function canPlayWhileDownloading(d: Pick<DownloadInfo, 'status' | 'kind' | 'fileName' | 'mime'>): boolean {
  if (d.status === 'completed') return false;
  if (d.kind === 'hls' || d.kind === 'dash' || d.kind === 'site') return true;
  if (isMedia(d.fileName)) return true;
  return !!d.mime && (d.mime.startsWith('video/') || d.mime.startsWith('audio/'));
}

export function isAddress(text: string): boolean {
  return /^(?:https?|ftps?):\/\/[^\s/$.?#]\S+$/i.test(text.trim());
}

export function addressesIn(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/(?:https?|ftps?):\/\/[^\s"'<>()\]]+/gi)) {
    const address = m[0].replace(/[.,;:!?]+$/, '');
    if (/:\/\/$/.test(address)) continue;
    if (!out.includes(address)) out.push(address);
  }
  return out;
}

export function splitPath(path: string): { folder: string; name: string } {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? { folder: '', name: path } : { folder: path.slice(0, i), name: path.slice(i + 1) };
}

export function joinPath(folder: string, name: string): string {
  if (!folder) return name;
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + name : folder + sep + name;
}

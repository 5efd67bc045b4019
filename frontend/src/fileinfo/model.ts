import { fileExtension, isAddress, joinPath, splitPath } from '../format/filekind';
import type { SourceKind } from '../shell/types';

export type PendingSource = 'browser' | 'clipboard' | 'cli' | 'deeplink' | 'manual' | 'media';
export type DuplicateChoice = 'rename' | 'overwrite' | 'resume';

export interface PendingDownload {
  id: number;
  url: string;
  referer: string | null;
  fileName: string | null;
  size: number | null;
  mime: string | null;
  source: PendingSource;
  pageUrl: string | null;
  pageTitle: string | null;
  kind: SourceKind | null;
  hasCookies: boolean;
  refreshTarget: number | null;
}

export interface Variant {
  id: string;
  label: string;
  width: number | null;
  height: number | null;
  bandwidth: number | null;
  codecs: string | null;
  size?: number;
}

export interface SiteInfo {
  title: string | null;
  uploader: string | null;
  thumbnail: string | null;
  site: string | null;
  pageUrl: string | null;
  needsFfmpeg: boolean;
}

export interface MediaInfo {
  kind: 'hls' | 'dash' | 'site';
  variants: Variant[];
  audio: Variant[];
  duration: number | null;
  encrypted: boolean;
  live: boolean;
  site?: SiteInfo;
}

export interface ProbeResult {
  url: string;
  finalUrl: string;
  fileName: string;
  size: number | null;
  resumable: boolean;
  mime: string | null;
  kind: SourceKind;
  category: string;
  saveDir: string;
  media: MediaInfo | null;
  duplicateOf: number | null;
  fileExists: boolean;
  warning: string | null;
  needsTool: string | null;
  photos?: string[];
}

/** The value of the quality list's audio-only entry. */
export const AUDIO_ONLY = '__jorv_audio_only__';

/** Equal as addresses once both parse; otherwise equal as trimmed texts. */
export function sameAddress(a: string, b: string): boolean {
  try {
    return new URL(a.trim()).href === new URL(b.trim()).href;
  } catch {
    return a.trim() === b.trim();
  }
}

/** The name after switching the quality to or from audio only. */
export function renameForAudio(name: string, audioOnly: boolean): string {
  const ext = fileExtension(name);
  const base = ext ? name.slice(0, name.length - ext.length - 1) : name;
  if (audioOnly) return `${base || 'audio'}.m4a`;
  if (ext !== 'm4a') return name;
  return `${base || 'video'}.mp4`;
}

export function siteName(site: string | null | undefined): string {
  if (!site) return '';
  if (site.toLowerCase() === 'youtube') return 'YouTube';
  return site.charAt(0).toUpperCase() + site.slice(1);
}

export interface Choices {
  address: string;
  path: string;
  category: string;
  note: string;
  variant: string | null;
  audioTrack: string | null;
  audioOnly: boolean;
  duplicateAction: DuplicateChoice;
  playWhileDownloading: boolean;
  rememberFolder: boolean;
}

export const isDuplicate = (probe: ProbeResult | null) => !!probe && (probe.duplicateOf != null || probe.fileExists);
export const isBlocked = (probe: ProbeResult | null) => !!probe?.media && (probe.media.encrypted || probe.media.live);
export const sitePageWithoutMedia = (probe: ProbeResult | null) => !!probe && probe.kind === 'site' && !probe.media;

/** For site media the size of the chosen item, else what the probe or the offer knew. */
export function shownSize(offer: PendingDownload | null, probe: ProbeResult | null, c: Pick<Choices, 'audioOnly' | 'variant'>): number | null {
  const media = probe?.media;
  if (media?.kind === 'site') {
    const item = c.audioOnly ? media.audio[0] : media.variants.find((v) => v.id === c.variant);
    return item?.size ?? null;
  }
  return probe?.size ?? offer?.size ?? null;
}

export function canDownload(offer: PendingDownload | null, probe: ProbeResult | null, address: string, checking: boolean, adding: boolean): boolean {
  return !!offer && !adding && !checking && isAddress(address) && !isBlocked(probe) && !sitePageWithoutMedia(probe);
}

/** The add request that Download (startNow) and Later send. */
export function buildAddRequest(
  offer: PendingDownload,
  probe: ProbeResult | null,
  c: Choices,
  startNow: boolean,
  queueId: string | null,
  offersPlay: boolean,
) {
  const { folder, name } = splitPath(c.path);
  const media = probe?.media ?? null;
  const site = media?.kind === 'site';
  return {
    url: c.address.trim(),
    fileName: name || probe?.fileName || null,
    saveDir: folder || probe?.saveDir || null,
    category: c.category,
    description: c.note === '' ? null : c.note,
    referer: offer.referer,
    startNow,
    queueId,
    duplicateAction: isDuplicate(probe) ? c.duplicateAction : null,
    kind: probe?.kind ?? offer.kind,
    mediaVariant: media && !c.audioOnly ? c.variant : null,
    mediaAudio: media ? c.audioTrack : null,
    mediaAudioOnly: !!media && c.audioOnly,
    playWhileDownloading: offersPlay && c.playWhileDownloading,
    sizeHint: site ? shownSize(offer, probe, c) : null,
    rememberDir: c.rememberFolder,
  };
}

/**
 * The folder a category change puts in front of the current name; empty leaves the path alone. With
 * category folders off the folder stays the one the probe's answer gave, which the add uses for every
 * category.
 */
export function folderForCategory(
  settings: Record<string, unknown> | null,
  category: string,
): string {
  if (!settings || settings.useCategoryFolders === false) return '';
  const list = Array.isArray(settings.categories) ? (settings.categories as { id: string; saveDir: string }[]) : [];
  return list.find((cat) => cat.id === category)?.saveDir ?? '';
}

export function pathWithFolder(path: string, folder: string): string {
  if (!folder) return path;
  return joinPath(folder, splitPath(path).name);
}

import { fileExtension, isAddress, joinPath, splitPath } from '../format/filekind';

import type { PendingDownload, ProbeResult } from '../shell/contract.gen';
export type { MediaInfo, PendingDownload, PendingSource, ProbeResult, SiteInfo, Variant } from '../shell/contract.gen';
export type DuplicateChoice = 'rename' | 'overwrite' | 'resume';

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

/** The address the newest probe was asked for, and the address its answer gave once it came. */
export interface NewestProbe {
  asked: string;
  answered: string | null;
}

/**
 * Whether the address field calls for a probe: a valid address that is neither what the newest probe was
 * asked nor what it answered. An address edited back to an earlier one is probed again, so that what the
 * window shows always belongs to the address in the field.
 */
export function needsProbe(text: string, newest: NewestProbe | null): boolean {
  if (!isAddress(text)) return false;
  if (!newest) return true;
  return !sameAddress(text, newest.asked) && !(newest.answered !== null && sameAddress(text, newest.answered));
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
/**
 * Whether the file resumes, as the probe learned it; null where it learned nothing: before a probe, for a
 * site page, and after a probe that failed (its warning says why), whose false was never an answer.
 */
export function resumability(probe: ProbeResult | null): boolean | null {
  if (!probe || probe.kind === 'site') return null;
  if (probe.resumable) return true;
  // A probe that failed carries its failure as a warning and learnt nothing of the file; one that got an
  // answer with a warning (a web page) still knows the server takes no ranges.
  const answered = probe.mime != null || probe.size != null;
  return probe.warning != null && !answered ? null : false;
}
export const sitePageWithoutMedia = (probe: ProbeResult | null) => !!probe && probe.kind === 'site' && !probe.media;

/** For site media the size of the chosen item, else what the probe or the offer knew. */
export function shownSize(
  offer: PendingDownload | null,
  probe: ProbeResult | null,
  c: Pick<Choices, 'audioOnly' | 'variant'>,
): number | null {
  const media = probe?.media;
  if (media?.kind === 'site') {
    const item = c.audioOnly ? media.audio[0] : media.variants.find((v) => v.id === c.variant);
    return item?.size ?? null;
  }
  return probe?.size ?? offer?.size ?? null;
}

/**
 * The size an add can put in the list before the download has asked the server: the probe's (or, before a
 * probe, the offer's), and only while the field still holds the address that size belongs to.
 */
export function knownSize(
  offer: PendingDownload,
  probe: ProbeResult | null,
  c: Pick<Choices, 'address' | 'audioOnly' | 'variant'>,
): number | null {
  if (probe?.media?.kind === 'site') return shownSize(offer, probe, c);
  const source = probe ?? offer;
  return sameAddress(c.address, source.url) ? (source.size ?? null) : null;
}

export function canDownload(
  offer: PendingDownload | null,
  probe: ProbeResult | null,
  address: string,
  checking: boolean,
  adding: boolean,
): boolean {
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
    sizeHint: knownSize(offer, probe, c),
    rememberDir: c.rememberFolder,
  };
}

/**
 * The folder a category change puts in front of the current name; empty leaves the path alone. With
 * category folders off the folder stays the one the probe's answer gave, which the add uses for every
 * category.
 */
export function folderForCategory(
  settings: { useCategoryFolders?: boolean; categories?: readonly { id: string; saveDir: string }[] } | null,
  category: string,
): string {
  if (!settings || settings.useCategoryFolders === false) return '';
  const list = Array.isArray(settings.categories) ? settings.categories : [];
  return list.find((cat) => cat.id === category)?.saveDir ?? '';
}

export function pathWithFolder(path: string, folder: string): string {
  if (!folder) return path;
  return joinPath(folder, splitPath(path).name);
}

import { joinPath, splitPath } from '../format/filekind';
import type { ToolProgress } from '../shell/contract.gen';
import {
  pathWithFolder,
  renameForAudio,
  sameAddress,
  AUDIO_ONLY,
  type DuplicateChoice,
  type PendingDownload,
  type ProbeResult,
} from './model';

/** Everything File Info shows and edits, changed only through `fileInfoReducer`. */
export interface FileInfoState {
  offer: PendingDownload | null;
  probe: ProbeResult | null;
  checking: boolean;
  error: string | null;
  address: string;
  /** The address a probe's answer put in the field, so that it is not probed again as if typed. */
  probedAddress: string | null;
  category: string;
  path: string;
  /**
   * The folder and name fields as typed, kept apart from `path` so that a separator being typed is not
   * taken as the end of the folder; null once something other than typing sets the path.
   */
  typed: { folder: string; name: string } | null;
  nameTouched: boolean;
  rememberFolder: boolean;
  playWhile: boolean;
  note: string;
  variant: string | null;
  audioTrack: string | null;
  audioOnly: boolean;
  duplicateAction: DuplicateChoice;
  adding: boolean;
  installing: boolean;
  toolProgress: ToolProgress | null;
  toolError: string | null;
}

/** The fields a control sets as they are. */
type Plain = Pick<
  FileInfoState,
  'address' | 'note' | 'audioTrack' | 'rememberFolder' | 'playWhile' | 'duplicateAction' | 'adding'
>;

export type FileInfoAction =
  | { type: 'offer'; offer: PendingDownload }
  | { type: 'offerGone' }
  | { type: 'probing' }
  /** `asked` is the address in the field when the probe began; `keepNaming` keeps the folder and name. */
  | { type: 'probed'; answer: ProbeResult; asked: string; keepNaming: boolean }
  | { type: 'probeFailed'; error: string }
  | { type: 'set'; patch: Partial<Plain> }
  | { type: 'path'; path: string }
  /** The text of the folder or the name field. */
  | { type: 'typed'; field: 'folder' | 'name'; text: string }
  | { type: 'category'; id: string; folder: string }
  | { type: 'quality'; value: string }
  | { type: 'installing' }
  | { type: 'toolProgress'; progress: ToolProgress }
  | { type: 'installed'; error: string | null };

export function initialFileInfo(playWhile: boolean): FileInfoState {
  return {
    offer: null,
    probe: null,
    checking: true,
    error: null,
    address: '',
    probedAddress: null,
    category: 'general',
    path: '',
    typed: null,
    nameTouched: false,
    rememberFolder: false,
    playWhile,
    note: '',
    variant: null,
    audioTrack: null,
    audioOnly: false,
    duplicateAction: 'rename',
    adding: false,
    installing: false,
    toolProgress: null,
    toolError: null,
  };
}

export function fileInfoReducer(s: FileInfoState, a: FileInfoAction): FileInfoState {
  switch (a.type) {
    case 'offer':
      return { ...s, offer: a.offer, address: a.offer.url, path: a.offer.fileName || s.path, typed: null };
    case 'offerGone':
      return { ...s, checking: false };
    case 'probing':
      return { ...s, checking: true };
    case 'probed': {
      const { answer, asked } = a;
      // An address the user has edited since the probe began is left alone.
      const follow = s.address === asked && !sameAddress(asked, answer.url);
      return {
        ...s,
        probe: answer,
        error: null,
        checking: false,
        ...(follow ? { address: answer.url, probedAddress: answer.url } : {}),
        ...(a.keepNaming
          ? {}
          : { category: answer.category, path: joinPath(answer.saveDir, answer.fileName), typed: null }),
        variant: answer.media?.variants[0]?.id ?? null,
        audioTrack: answer.media?.audio[0]?.id ?? null,
        audioOnly: false,
      };
    }
    case 'probeFailed':
      return { ...s, error: a.error, checking: false };
    case 'set':
      return { ...s, ...a.patch };
    case 'path':
      return { ...s, path: a.path, typed: null, nameTouched: true };
    case 'typed': {
      const typed = { ...shownFields(s), [a.field]: a.text };
      return { ...s, typed, path: joinPath(typed.folder, typed.name), nameTouched: true };
    }
    case 'category':
      return s.nameTouched
        ? { ...s, category: a.id }
        : { ...s, category: a.id, path: pathWithFolder(s.path, a.folder), typed: null };
    case 'quality': {
      const toAudio = a.value === AUDIO_ONLY;
      const next = toAudio ? s : { ...s, variant: a.value };
      if (toAudio === s.audioOnly) return next;
      const { folder, name } = shownFields(s);
      const renamed = renameForAudio(name, toAudio);
      const typed = s.typed && { folder, name: renamed };
      return { ...next, audioOnly: toAudio, path: joinPath(folder, renamed), typed };
    }
    case 'installing':
      return { ...s, installing: true, toolError: null, toolProgress: null };
    case 'toolProgress':
      return s.installing ? { ...s, toolProgress: a.progress } : s;
    case 'installed':
      return { ...s, installing: false, toolError: a.error };
  }
}

/** What the folder and name fields show: the text as typed, else the path split at its last separator. */
export function shownFields(s: Pick<FileInfoState, 'path' | 'typed'>): { folder: string; name: string } {
  return s.typed ?? splitPath(s.path);
}

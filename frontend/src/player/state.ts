// What the player window shows of its video element and its own controls, changed only through
// `playerReducer`. What the engine says (the description, the status) and the remux pipeline keep their
// own hooks.
import type { SubtitleSize } from './Panels';

export type Panel = 'tracks' | 'more' | null;

export interface PlayerState {
  /** Which of the description's addresses is tried; past the last one, every one failed. */
  addressIndex: number;
  loaded: boolean;
  playing: boolean;
  buffering: boolean;
  time: number;
  duration: number;
  videoSize: [number, number] | null;
  muted: boolean;
  panel: Panel;
  subtitleSize: SubtitleSize;
  /** The short note over the picture after a key: a jump, the volume, the speed. */
  message: string | null;
  /** Where playback resumed, while the notice offering to start over shows. */
  resumeNotice: number | null;
  railDragged: boolean;
}

/** The fields an element's event or a control sets as they are. */
type Plain = Omit<PlayerState, 'addressIndex' | 'panel'>;

export type PlayerAction =
  | { type: 'set'; patch: Partial<Plain> }
  | { type: 'panel'; panel: Panel }
  /** A panel's button: opens its panel, or closes it when it is the one open. */
  | { type: 'togglePanel'; panel: Exclude<Panel, null> }
  | { type: 'nextAddress' }
  /** An element failed on the address at `index`; both elements of one address failing count once. */
  | { type: 'addressFailed'; index: number };

export function initialPlayer(subtitleSize: SubtitleSize): PlayerState {
  return {
    addressIndex: 0,
    loaded: false,
    playing: false,
    buffering: false,
    time: 0,
    duration: 0,
    videoSize: null,
    muted: false,
    panel: null,
    subtitleSize,
    message: null,
    resumeNotice: null,
    railDragged: false,
  };
}

/** The state with `patch` laid over it, or the same state when nothing changes, so the view stays as it is. */
function patched(s: PlayerState, patch: Partial<PlayerState>): PlayerState {
  const keys = Object.keys(patch) as (keyof PlayerState)[];
  return keys.some((k) => patch[k] !== s[k]) ? { ...s, ...patch } : s;
}

export function playerReducer(s: PlayerState, a: PlayerAction): PlayerState {
  switch (a.type) {
    case 'set':
      return patched(s, a.patch);
    case 'panel':
      return patched(s, { panel: a.panel });
    case 'togglePanel':
      return patched(s, { panel: s.panel === a.panel ? null : a.panel });
    case 'nextAddress':
      return { ...s, addressIndex: s.addressIndex + 1 };
    case 'addressFailed':
      return a.index === s.addressIndex ? { ...s, addressIndex: s.addressIndex + 1 } : s;
  }
}

import type { JSX } from 'preact';
import firefoxLogo from '../assets/firefox.svg';
import type { FileKind } from '../format/filekind';
import { HUES, type Hue } from '../theme/themes';

// Line drawings on a 20-unit grid: `s` the main strokes, `f` a faint fill under them, `h` strokes drawn
// half-transparent.
interface Drawing {
  s: string;
  f?: string;
  h?: string;
}

const page = 'M5 2.75h6.5L15.25 6.5v10.75H5z';
const ICONS: Record<string, Drawing> = {
  plus: { s: 'M10 4.5v11M4.5 10h11', f: 'M10 2.5a7.5 7.5 0 1 1 0 15a7.5 7.5 0 1 1 0-15z' },
  play: { s: 'M6.5 4.25v11.5L16 10z', f: 'M6.5 4.25v11.5L16 10z' },
  pause: { s: 'M6.75 4.5v11M13.25 4.5v11', f: 'M4.5 3h11v14h-11z' },
  stopAll: { s: 'M4.5 4.5h11v11h-11z', f: 'M4.5 4.5h11v11h-11z', h: 'M7.5 7.5h5v5h-5z' },
  trash: {
    s: 'M4 5.5h12M8 5.5V3.75h4V5.5M5.5 5.5l.75 11h7.5l.75-11',
    f: 'M5.5 5.5l.75 11h7.5l.75-11z',
    h: 'M8.5 8.5v5M11.5 8.5v5',
  },
  trashDone: {
    s: 'M4 5.5h12M8 5.5V3.75h4V5.5M5.5 5.5l.75 11h7.5l.75-11',
    f: 'M5.5 5.5l.75 11h7.5l.75-11z',
    h: 'M7.75 11.25l1.75 1.75 3-3.5',
  },
  gear: {
    s: 'M10 2.75v2M10 15.25v2M2.75 10h2M15.25 10h2M4.9 4.9l1.4 1.4M13.7 13.7l1.4 1.4M4.9 15.1l1.4-1.4M13.7 6.3l1.4-1.4M10 6.25a3.75 3.75 0 1 1 0 7.5a3.75 3.75 0 1 1 0-7.5z',
    f: 'M10 4.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11z',
    h: 'M10 8.5a1.5 1.5 0 1 1 0 3a1.5 1.5 0 1 1 0-3z',
  },
  clock: {
    s: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5zM10 6v4.25l2.75 1.75',
    f: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5z',
  },
  queue: { s: 'M3.5 5h13M3.5 10h13M3.5 15h13', f: 'M2.5 3h15v14h-15z', h: 'M3.5 5h4' },
  queueStart: { s: 'M3 5h8M3 10h6M3 15h8M12.5 8v8l4.5-4z', f: 'M12.5 8v8l4.5-4z' },
  queueStop: { s: 'M3 5h8M3 10h6M3 15h6M12 10.5h5v5h-5z', f: 'M12 10.5h5v5h-5z' },
  magnet: {
    s: 'M5 3.5v6.5a5 5 0 0 0 10 0V3.5h-3.25v6.5a1.75 1.75 0 0 1-3.5 0V3.5z',
    f: 'M5 3.5v6.5a5 5 0 0 0 10 0V3.5h-3.25v6.5a1.75 1.75 0 0 1-3.5 0V3.5z',
    h: 'M5 6.5h3.25M11.75 6.5H15',
  },
  puzzle: {
    s: 'M4 7h3a2 2 0 1 1 4 0h3v3a2 2 0 1 1 0 4v3H4v-3a2 2 0 1 0 0-4z',
    f: 'M4 7h3a2 2 0 1 1 4 0h3v3a2 2 0 1 1 0 4v3H4v-3a2 2 0 1 0 0-4z',
  },
  search: {
    s: 'M8.75 3.5a5.25 5.25 0 1 1 0 10.5a5.25 5.25 0 1 1 0-10.5zM12.5 12.5l4.25 4.25',
    f: 'M8.75 3.5a5.25 5.25 0 1 1 0 10.5a5.25 5.25 0 1 1 0-10.5z',
  },
  download: { s: 'M10 3v9.5M6 8.75l4 4 4-4M4 16.25h12', f: 'M3 3h14v14H3z' },
  half: { s: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5z', f: 'M10 2.75a7.25 7.25 0 0 1 0 14.5z' },
  done: {
    s: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5zM6.75 10.25l2.25 2.25 4.25-4.5',
    f: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5z',
  },
  folder: { s: 'M2.75 5.25v10.5h14.5V7H9.5L7.75 5.25z', f: 'M2.75 5.25v10.5h14.5V7H9.5L7.75 5.25z', h: 'M2.75 9h14.5' },
  doc: { s: `${page}M11.5 2.75V6.5h3.75`, f: page },
  docText: { s: `${page}M11.5 2.75V6.5h3.75`, f: page, h: 'M7.5 10h5.5M7.5 12.5h5.5M7.5 15h3.5' },
  archive: { s: 'M3.5 5.5h13v11h-13zM2.75 3.25h14.5v2.25H2.75z', f: 'M3.5 5.5h13v11h-13z', h: 'M8 9h4' },
  music: {
    s: 'M7.5 14.5V4.75l8-1.75v9.5M7.5 14.5a2 2 0 1 1-4 0a2 2 0 1 1 4 0zM15.5 12.5a2 2 0 1 1-4 0a2 2 0 1 1 4 0z',
    f: 'M7.5 4.75l8-1.75v3l-8 1.75z',
  },
  apps: {
    s: 'M3.5 3.5h5v5h-5zM11.5 3.5h5v5h-5zM3.5 11.5h5v5h-5zM11.5 11.5h5v5h-5z',
    f: 'M3.5 3.5h5v5h-5zM11.5 11.5h5v5h-5z',
  },
  disc: {
    s: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5zM10 8a2 2 0 1 1 0 4a2 2 0 1 1 0-4z',
    f: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5z',
    h: 'M10 5a5 5 0 0 0-5 5',
  },
  video: { s: 'M2.75 5h10.5v10H2.75zM13.25 8.5l4-2.25v7.5l-4-2.25', f: 'M2.75 5h10.5v10H2.75z', h: 'M6.75 8v4l3-2z' },
  image: {
    s: 'M2.75 4h14.5v12H2.75zM2.75 13.5l4-4 3.25 3.25 2.5-2.5 4.75 4.75',
    f: 'M2.75 4h14.5v12H2.75z',
    h: 'M13 6.5a1.25 1.25 0 1 1 0 2.5a1.25 1.25 0 1 1 0-2.5z',
  },
  warn: { s: 'M10 3l7.5 13.5h-15zM10 8v4M10 14.25v.25', f: 'M10 3l7.5 13.5h-15z' },
  globe: {
    s: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5zM2.75 10h14.5M10 2.75c-3.5 4-3.5 10.5 0 14.5M10 2.75c3.5 4 3.5 10.5 0 14.5',
    f: 'M10 2.75a7.25 7.25 0 1 1 0 14.5a7.25 7.25 0 1 1 0-14.5z',
  },
  key: {
    s: 'M7 9.25a3.75 3.75 0 1 1 0 .01zM10.25 11.25L17 11.25M14.5 11.25v2.5M16.75 11.25v2',
    f: 'M7 5.5a3.75 3.75 0 1 1 0 7.5a3.75 3.75 0 1 1 0-7.5z',
  },
  speaker: {
    s: 'M3 7.5h3l4-3.5v12l-4-3.5H3zM13 7.25a4 4 0 0 1 0 5.5M15 5a7 7 0 0 1 0 10',
    f: 'M3 7.5h3l4-3.5v12l-4-3.5H3z',
  },
  shield: {
    s: 'M10 2.75l6 2.25v4.5c0 3.75-2.5 6.5-6 7.75c-3.5-1.25-6-4-6-7.75V5z',
    f: 'M10 2.75l6 2.25v4.5c0 3.75-2.5 6.5-6 7.75c-3.5-1.25-6-4-6-7.75V5z',
    h: 'M7.5 10l1.75 1.75 3.25-3.5',
  },
  arrowDown: { s: 'M10 3.5v13M5 11.5l5 5 5-5', f: 'M7 3.5h6v8H7z' },
  gauge: {
    s: 'M3 14.5a7 7 0 1 1 14 0M10 14.5l3.5-4.5',
    f: 'M3 14.5a7 7 0 1 1 14 0z',
    h: 'M5.5 9.5l1 .75M10 6.5v1.25M14.5 9.5l-1 .75',
  },
  external: { s: 'M11.5 3.5h5v5M16.5 3.5l-7 7M14.5 11.5v5h-11v-11h5', f: 'M3.5 5.5h11v11h-11z' },
  back: { s: 'M9 4.5L3.5 10 9 15.5M3.5 10h8a5 5 0 0 1 5 5', f: 'M9 4.5L3.5 10 9 15.5z' },
  forward: { s: 'M11 4.5l5.5 5.5-5.5 5.5M16.5 10h-8a5 5 0 0 0-5 5', f: 'M11 4.5l5.5 5.5-5.5 5.5z' },
  muted: { s: 'M3 7.5h3l4-3.5v12l-4-3.5H3zM13 7.5l4.5 5M17.5 7.5l-4.5 5', f: 'M3 7.5h3l4-3.5v12l-4-3.5H3z' },
  captions: {
    s: 'M2.75 4.5h14.5v11H2.75zM8.5 8.25a2 2 0 1 0 0 3.5M14 8.25a2 2 0 1 0 0 3.5',
    f: 'M2.75 4.5h14.5v11H2.75z',
  },
  fullscreen: { s: 'M3.5 7.5v-4h4M12.5 3.5h4v4M16.5 12.5v4h-4M7.5 16.5h-4v-4', f: 'M5 5h10v10H5z' },
  windowed: { s: 'M7.5 3.5v4h-4M12.5 7.5h4M12.5 3.5v4M16.5 12.5h-4v4M3.5 12.5h4v4', f: 'M5 5h10v10H5z' },
};

export interface IconProps {
  name: string;
  size?: number;
  tint?: Hue;
  tint2?: Hue;
  class?: string;
  title?: string;
}

export function Icon({ name, size = 20, tint, tint2, class: cls, title }: IconProps) {
  const d = ICONS[name] ?? ICONS.doc;
  const main = tint ? HUES[tint] : 'currentColor';
  const second = tint2 ? HUES[tint2] : main;
  return (
    <svg
      class={`icon ${cls ?? ''}`}
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden={title ? undefined : 'true'}
      role={title ? 'img' : undefined}
    >
      {title && <title>{title}</title>}
      {d.f && <path d={d.f} fill={main} opacity="0.14" stroke="none" />}
      <path d={d.s} stroke={main} />
      {d.h && <path d={d.h} stroke={second} opacity="0.55" />}
    </svg>
  );
}

// 16-unit glyphs for lists, menus and small buttons.
const GLYPHS: Record<string, string> = {
  folder: 'M2 4.5v8h12V6H7.5L6 4.5z',
  all: 'M3 3.5h10M3 8h10M3 12.5h10',
  unfinished: 'M8 2.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM8 5v3.25l2 1.25',
  finished: 'M8 2.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM5.5 8.25l1.75 1.75 3.25-3.5',
  queues: 'M2.5 4h11M2.5 8h11M2.5 12h7',
  queue: 'M2.5 4.5h11M2.5 8h11M2.5 11.5h11',
  queueRunning: 'M2.5 4.5h6M2.5 8h4M2.5 11.5h6M10 5.5v6l4-3z',
  search: 'M7 3a4 4 0 1 1 0 8a4 4 0 1 1 0-8zM10 10l3.5 3.5',
  close: 'M4 4l8 8M12 4l-8 8',
  chevronRight: 'M6 3.5l4.5 4.5L6 12.5',
  chevronDown: 'M3.5 6l4.5 4.5L12.5 6',
  check: 'M3.5 8.5l3 3 6-7',
  dot: 'M8 6.5a1.5 1.5 0 1 1 0 3a1.5 1.5 0 1 1 0-3z',
  up: 'M8 12.5v-9M4.5 7L8 3.5 11.5 7',
  down: 'M8 3.5v9M4.5 9L8 12.5 11.5 9',
  top: 'M3.5 2.75h9M8 13.5v-8M4.5 9L8 5.5 11.5 9',
  bottom: 'M3.5 13.25h9M8 2.5v8M4.5 7L8 10.5 11.5 7',
  speed: 'M2.5 11.5a5.5 5.5 0 1 1 11 0M8 11.5l2.75-3.5',
  arrowDown: 'M8 2.5v11M4 9.5l4 4 4-4',
  warn: 'M8 2.25l6 11H2zM8 6.5v3M8 11.5v.25',
  info: 'M8 2.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM8 7.25v3.75M8 5v.25',
  error: 'M8 2.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM6 6l4 4M10 6l-4 4',
  plus: 'M8 3v10M3 8h10',
  minus: 'M3 8h10',
  play: 'M5 3v10l8-5z',
  pause: 'M5.5 3.5v9M10.5 3.5v9',
  stopSq: 'M4 4h8v8H4z',
  chart: 'M2.5 13.5h11M4.5 11V8M8 11V4.5M11.5 11V6.5',
  globe: 'M8 2.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM2.5 8h11M8 2.5c-2.5 3-2.5 8 0 11M8 2.5c2.5 3 2.5 8 0 11',
  lock: 'M4 7.5h8v6H4zM5.75 7.5V5.5a2.25 2.25 0 0 1 4.5 0v2',
};

export function Glyph({ name, size = 16, class: cls }: { name: string; size?: number; class?: string }) {
  return (
    <svg
      class={`glyph ${cls ?? ''}`}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={GLYPHS[name] ?? GLYPHS.dot} />
    </svg>
  );
}

export const FILE_COLOURS: Record<FileKind, string> = {
  archive: '#a8743a',
  document: '#2b6cb0',
  music: '#8e44ad',
  program: '#4f5b66',
  video: '#d1453b',
  image: '#2f9e44',
  generic: '#8a96a3',
};

const FILE_MARKS: Record<FileKind, string> = {
  archive: 'M15 7v1.5M15 10v1.5M15 13v1.5M13.5 15.5h3v3h-3z',
  document: 'M10 10h10M10 13h10M10 16h6',
  music:
    'M14 18v-7.5l5-1.25v7M14 18a1.5 1.5 0 1 1-3 0a1.5 1.5 0 1 1 3 0zM19 16.25a1.5 1.5 0 1 1-3 0a1.5 1.5 0 1 1 3 0z',
  program: 'M15 9a4.5 4.5 0 1 1 0 9a4.5 4.5 0 1 1 0-9zM15 12.5a1 1 0 1 1 0 2a1 1 0 1 1 0-2z',
  video: 'M12.5 10.5v7l6-3.5z',
  image: 'M10 17.5l3.5-4 2.5 2.5 1.5-1.5 2.5 3M17.5 10a1.25 1.25 0 1 1 0 2.5a1.25 1.25 0 1 1 0-2.5z',
  generic: 'M10 12h10M10 15h7',
};

/** A page with a folded corner, a coloured band at its foot and a mark of the file's kind. */
export function FileIcon({ kind, size = 32 }: { kind: FileKind; size?: number }): JSX.Element {
  const colour = FILE_COLOURS[kind];
  return (
    <svg class="file-icon" width={size} height={size} viewBox="0 0 30 30" aria-hidden="true">
      <path d="M6 1.75h12.5l5.75 5.75v20.75H6z" fill="var(--file-page)" stroke="var(--file-stroke)" stroke-width="1" />
      <path
        d="M18.5 1.75V7.5h5.75z"
        fill="var(--file-fold)"
        stroke="var(--file-stroke)"
        stroke-width="1"
        stroke-linejoin="round"
      />
      <path d="M6.5 23.5h17.25v4.25H6.5z" fill={colour} />
      <path
        d={FILE_MARKS[kind]}
        fill="none"
        stroke={colour}
        stroke-width="1.4"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}

export const TOOLBAR_ICONS: Record<string, { icon: string; tint?: Hue; tint2?: Hue }> = {
  addUrl: { icon: 'plus' },
  resume: { icon: 'play', tint: 'green' },
  stop: { icon: 'pause', tint: 'orange' },
  stopAll: { icon: 'stopAll', tint: 'red' },
  delete: { icon: 'trash', tint: 'red' },
  deleteCompleted: { icon: 'trashDone', tint: 'red', tint2: 'green' },
  options: { icon: 'gear' },
  scheduler: { icon: 'clock', tint: 'blue' },
  startQueue: { icon: 'queueStart', tint: 'green' },
  stopQueue: { icon: 'queueStop', tint: 'red' },
  grabber: { icon: 'magnet', tint: 'pink' },
  browser: { icon: 'puzzle', tint: 'purple' },
};

export const KIND_ICONS: Record<FileKind, { icon: string; tint?: Hue }> = {
  archive: { icon: 'archive', tint: 'brown' },
  document: { icon: 'docText', tint: 'blue' },
  music: { icon: 'music', tint: 'pink' },
  program: { icon: 'disc', tint: 'purple' },
  video: { icon: 'video', tint: 'red' },
  image: { icon: 'image', tint: 'green' },
  generic: { icon: 'doc' },
};

export function categoryIcon(id: string): { icon: string; tint?: Hue } {
  switch (id) {
    case 'general':
      return { icon: 'doc' };
    case 'compressed':
      return { icon: 'archive', tint: 'brown' };
    case 'documents':
      return { icon: 'docText', tint: 'indigo' };
    case 'music':
      return { icon: 'music', tint: 'pink' };
    case 'programs':
      return { icon: 'apps', tint: 'purple' };
    case 'video':
      return { icon: 'video', tint: 'red' };
    default:
      return { icon: 'folder' };
  }
}

/** The browsers' logos for the integration views: Chrome drawn here, Firefox an image among the assets. */
export function BrowserLogo({ browser, size = 32 }: { browser: 'chrome' | 'firefox'; size?: number }) {
  if (browser === 'firefox') return <img class="browser-logo" src={firefoxLogo} width={size} height={size} alt="" />;
  return (
    <svg class="browser-logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <path d="M12 12L3.34 7A10 10 0 0 1 20.66 7z" fill="#db4437" />
      <path d="M12 12L20.66 7A10 10 0 0 1 12 22z" fill="#f4b400" />
      <path d="M12 12L12 22A10 10 0 0 1 3.34 7z" fill="#0f9d58" />
      <circle cx="12" cy="12" r="4.7" fill="#fff" />
      <circle cx="12" cy="12" r="3.7" fill="#4285f4" />
    </svg>
  );
}

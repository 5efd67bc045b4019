export type DownloadStatus = 'stopped' | 'queued' | 'connecting' | 'downloading' | 'processing' | 'completed' | 'failed';
export type SourceKind = 'http' | 'ftp' | 'hls' | 'dash' | 'site';
export type WhenDoneAction = 'none' | 'exit' | 'shutdown' | 'sleep' | 'hibernate';

export interface DownloadInfo {
  id: number;
  url: string;
  finalUrl: string | null;
  fileName: string;
  saveDir: string;
  savePath: string;
  size: number | null;
  downloaded: number;
  status: DownloadStatus;
  error: string | null;
  speed: number;
  eta: number | null;
  resumable: boolean | null;
  connections: number;
  maxConnections: number;
  category: string;
  queueId: string | null;
  description: string;
  referer: string | null;
  kind: SourceKind;
  mime: string | null;
  addedAt: number;
  lastTryAt: number | null;
  completedAt: number | null;
  speedLimit: number | null;
  stage: string | null;
}

export interface SegmentInfo {
  index: number;
  start: number;
  end: number | null;
  downloaded: number;
  active: boolean;
  speed: number;
  state: string;
}

export interface CompletionOptions {
  showCompleteDialog: boolean;
  action: WhenDoneAction;
  force: boolean;
}

export interface DownloadDetail extends DownloadInfo {
  segments: SegmentInfo[];
  log: string[];
  userAgent: string | null;
  hasCookies: boolean;
  hasPostData: boolean;
  user: string | null;
  completion: CompletionOptions;
  mediaLabel: string | null;
}

export interface QueueView {
  id: string;
  name: string;
  builtin: boolean;
  running: boolean;
  items: number[];
  [key: string]: unknown;
}

/** The settings record as the page sees it; the shell gives `ui` no structure. */
export interface Settings {
  language?: string;
  theme?: string;
  ui?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface DownloadsDelta {
  items: DownloadInfo[];
  removed: number[];
}

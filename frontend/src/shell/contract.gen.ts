// Written by jorv-page-contract (tools/page_contract.cpp) from the command index, the page events
// and the records' field lists. Do not edit: change those and run
//   cmake --build build --target page_contract
// The test page_contract_current_test fails while this file differs from what the program writes.
/* eslint-disable */

export type DownloadStatus = 'stopped' | 'queued' | 'connecting' | 'downloading' | 'processing' | 'completed' | 'failed';

export interface Text {
  key: string;
  args: Record<string, string>;
  texts: Record<string, string>;
}

export type Kind = 'http' | 'ftp' | 'hls' | 'dash' | 'site';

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
  errorText?: Text;
  speed: number;
  eta: number | null;
  resumable: boolean | null;
  connections: number;
  maxConnections: number;
  category: string;
  queueId: string | null;
  description: string;
  referer: string | null;
  kind: Kind;
  mime: string | null;
  addedAt: number;
  lastTryAt: number | null;
  completedAt: number | null;
  speedLimit: number | null;
  stage: string | null;
}

export interface DownloadsDelta {
  items: DownloadInfo[];
  removed: number[];
}

export interface QueueSchedule {
  startEnabled: boolean;
  startTime: string;
  mode: string;
  onceDate: string | null;
  days: number[];
  repeatEnabled: boolean;
  repeatEveryMinutes: number;
  stopEnabled: boolean;
  stopTime: string;
  wakeToStart: boolean;
}

export type WhenDoneAction = 'none' | 'exit' | 'shutdown' | 'sleep' | 'hibernate';

export interface WhenDone {
  action: WhenDoneAction;
  force: boolean;
}

export interface Queue {
  id: string;
  name: string;
  builtin: boolean;
  running: boolean;
  items: number[];
  filesAtOnce: number;
  maxRetries: number;
  schedule: QueueSchedule;
  whenDone: WhenDone;
  syncEveryMinutes: number | null;
  startOnLaunch: boolean;
}

export interface ServerLimit {
  pattern: string;
  maxConnections: number;
}

export type DuplicateAction = 'ask' | 'rename' | 'overwrite' | 'resume';

export interface Category {
  id: string;
  name: string;
  extensions: string[];
  saveDir: string;
  builtin: boolean;
  sites: string[];
}

export interface Quota {
  enabled: boolean;
  mb: number;
  hours: number;
}

export interface ProxyServer {
  host: string;
  port: number;
  user: string;
  password: string;
}

export interface SocksServer {
  host: string;
  port: number;
  user: string;
  password: string;
  version: number;
  remoteDns: boolean;
}

export interface ProxySettings {
  mode: string;
  http: ProxyServer | null;
  https: ProxyServer | null;
  ftp: ProxyServer | null;
  socks: SocksServer | null;
  bypass: string;
  pacUrl: string;
}

export interface SiteLogin {
  id: string;
  pattern: string;
  user: string;
  password: string;
}

export interface Sounds {
  enabled: boolean;
  complete: boolean;
  failed: boolean;
  queueStart: boolean;
  queueStop: boolean;
  completeFile: string;
  failedFile: string;
  queueStartFile: string;
  queueStopFile: string;
}

export interface Antivirus {
  enabled: boolean;
  program: string;
  args: string;
}

export interface Settings {
  launchOnStartup: boolean;
  startMinimized: boolean;
  closeToTray: boolean;
  checkForUpdates: boolean;
  monitorClipboard: boolean;
  theme: string;
  language: string;
  toolbarStyle: string;
  doubleClickAction: string;
  keepAwake: boolean;
  notifications: boolean;
  confirmDelete: boolean;
  usageStats: boolean;
  showFileInfoDialog: boolean;
  showProgressDialog: boolean;
  showCompleteDialog: boolean;
  defaultSaveDir: string;
  useCategoryFolders: boolean;
  maxConnections: number;
  serverLimits: ServerLimit[];
  maxRetries: number;
  retryDelaySecs: number;
  timeoutSecs: number;
  duplicateAction: DuplicateAction;
  userAgent: string;
  setServerTime: boolean;
  markDownloadedFiles: boolean;
  ignoreCertErrors: boolean;
  categories: Category[];
  speedLimitEnabled: boolean;
  speedLimit: number;
  quota: Quota;
  proxy: ProxySettings;
  siteLogins: SiteLogin[];
  captureEnabled: boolean;
  captureExtensions: string[];
  excludedSites: string[];
  captureMinSizeKb: number;
  skipKey: string;
  forceKey: string;
  showVideoButton: boolean;
  mediaMinSizeKb: number;
  videoButtonExcludedSites: string[];
  sounds: Sounds;
  antivirus: Antivirus;
  ffmpegPath: string;
  ytdlpPath: string;
  ytdlpAutoUpdate: boolean;
  ui: Record<string, unknown>;
}

export interface WhenDoneCountdown {
  action: WhenDoneAction | null;
  secondsLeft: number;
  queueName: string;
}

export interface Toast {
  level: string;
  message: string;
}

export type LockReason = 'maintenance' | 'update';

export interface ServiceLock {
  locked: boolean;
  reason: LockReason | null;
  title: string | null;
  message: string | null;
  updateUrl: string | null;
  minVersion: string | null;
  appVersion: string;
  enabled: boolean;
  checkedAt: number | null;
  lastError: string | null;
}

export interface ToolProgress {
  tool: string;
  downloaded: number;
  total: number | null;
}

export interface BrowserStatus {
  id: string;
  name: string;
  detected: boolean;
  registered: boolean;
  manifestPath: string;
  extensionInstalled: boolean;
  extensionEnabled: boolean;
}

export interface ConnectionStatus {
  browser: string;
  version: string;
  extVersion: string;
  since: number;
}

export interface IntegrationStatus {
  extensionId: string;
  chromiumExtensionDir: string;
  firefoxExtensionDir: string;
  firefoxXpiPath: string;
  hostPath: string;
  hostExists: boolean;
  browsers: BrowserStatus[];
  connected: ConnectionStatus[];
  extensionFound: boolean;
}

export interface MenuAction {
  action: string;
}

export interface UpdateInfo {
  current: string;
  version: string;
  notes: string;
  changelog: string | null;
  date: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  installing: boolean;
}

export interface FoundFile {
  url: string;
  fileName: string;
  ext: string;
  size: number | null;
  pageUrl: string;
}

export interface GrabberChange {
  id: number;
  running: boolean;
  pagesExplored: number;
  pagesQueued: number;
  filesFrom: number;
  files: FoundFile[];
  filesTotal: number;
  errors: number;
  currentUrl: string | null;
  done: boolean;
  filesLimited: boolean;
}

export interface NodeCount {
  node: string;
  count: number;
}

export interface ListCounts {
  nodes: NodeCount[];
  active: number;
  queued: number;
  rate: number;
}

export interface DownloadPage {
  items: DownloadInfo[];
  more: boolean;
  total: number;
  counts: ListCounts | null;
}

export interface SegmentInfo {
  index: number;
  start: number;
  end: number | null;
  downloaded: number;
  active: boolean;
  speed: number;
  state: string;
  stateText?: Text;
}

export interface CompletionOptions {
  showCompleteDialog: boolean;
  action: WhenDoneAction;
  force: boolean;
}

export interface BatchPlace {
  position: number;
  count: number;
}

export interface DownloadDetail extends DownloadInfo {
  segments: SegmentInfo[];
  log: string[];
  logTexts?: (Text | null)[];
  userAgent: string | null;
  hasCookies: boolean;
  hasPostData: boolean;
  user: string | null;
  completion: CompletionOptions;
  mediaLabel: string | null;
  batch?: BatchPlace;
}

export interface OrphanPart {
  path: string;
  size: number;
  modified: number | null;
}

export interface LinkFileError {
  name: string;
  kind: string;
  message: string;
}

export interface ImportResult {
  pendingLinksId: number | null;
  count: number;
  files: number;
  filesWithLinks: number;
  errors: LinkFileError[];
  truncated: boolean;
}

export interface AppInfo {
  name: string;
  version: string;
  os: string;
  dataDir: string;
  dbPath: string;
  ffmpegFound: boolean;
  ffmpegPath: string | null;
  sendsStats: boolean;
}

export interface MediaPlayer {
  name: string;
  path: string;
}

export type PendingSource = 'browser' | 'clipboard' | 'cli' | 'deeplink' | 'manual' | 'media';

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
  kind: Kind | null;
  hasCookies: boolean;
  refreshTarget: number | null;
}

export type LinksSource = 'browser' | 'batch' | 'clipboard' | 'import' | 'grabber';

export interface PendingLink {
  url: string;
  text: string;
  fileName: string;
  ext: string;
}

export interface PendingLinks {
  id: number;
  source: LinksSource;
  pageUrl: string | null;
  referer: string | null;
  links: PendingLink[];
}

export interface ListImport {
  pendingLinksId: number | null;
  count: number;
}

export interface GrabberState {
  id: number;
  running: boolean;
  pagesExplored: number;
  pagesQueued: number;
  files: FoundFile[];
  filesTotal: number;
  errors: number;
  currentUrl: string | null;
  done: boolean;
  filesLimited: boolean;
}

export interface GrabberProject {
  startUrl: string;
  depth: number;
  otherSitesDepth: number;
  sameSiteOnly: boolean;
  includePatterns: string[];
  excludePatterns: string[];
  fileTypes: string[];
  minSizeKb: number;
  maxSizeKb: number;
  maxPages: number;
  concurrency: number;
  user: string | null;
  password: string | null;
  cookies: string | null;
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
  kind: Kind;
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
  kind: Kind;
  category: string;
  saveDir: string;
  media: MediaInfo | null;
  duplicateOf: number | null;
  fileExists: boolean;
  warning: string | null;
  warningText?: Text;
  needsTool: string | null;
  photos?: string[];
  freeName?: string;
}

export type PlayMode = 'file' | 'tracks' | 'stream' | 'preparing' | 'unavailable';

export interface PlayInfo {
  mode: PlayMode;
  name: string;
  audioOnly: boolean;
  video: string[];
  audio: string[];
  external: string | null;
  externalAudio: string | null;
}

export interface PlayStatus {
  status: DownloadStatus;
  downloaded: number;
  size: number | null;
  speed: number;
  eta: number | null;
  stage: string | null;
  ranges: [number, number][];
  canSeekAhead: boolean;
  error: string | null;
}

export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
}

export interface SubtitleCues {
  cues: SubtitleCue[];
  next: number;
}

export interface ProbeStream {
  index: number;
  codec: string;
  codecString: string | null;
  channels: number | null;
  language: string | null;
  title: string | null;
  default: boolean;
  hdr: string | null;
  text: boolean;
  forced: boolean;
  sdh: boolean;
  commentary: boolean;
  described: boolean;
}

export interface PlayProbe {
  duration: number | null;
  video: ProbeStream | null;
  audio: ProbeStream[];
  subtitles: ProbeStream[];
  canEncodeVideo: boolean;
}

export interface RemuxStart {
  run: number;
  urls: string[];
}

export interface ZipEntry {
  name: string;
  size: number;
  compressedSize: number;
  modified: number | null;
  isDir: boolean;
}

export interface ZipListing {
  entries: ZipEntry[];
  totalSize: number;
  comment: string;
  entriesLimited: boolean;
}

export interface ToolStatus {
  name: string;
  found: boolean;
  path: string | null;
  version: string | null;
  managed: boolean;
  installable: boolean;
  busy: boolean;
}

export interface WindowSize {
  width: number;
  height: number;
}

/** As pages send it. */
export interface AddRequest {
  url?: string;
  fileName?: string | null;
  saveDir?: string | null;
  category?: string | null;
  description?: string | null;
  referer?: string | null;
  cookies?: string | null;
  userAgent?: string | null;
  headers?: Record<string, string> | null;
  postData?: string | null;
  user?: string | null;
  password?: string | null;
  startNow?: boolean;
  queueId?: string | null;
  maxConnections?: number | null;
  duplicateAction?: DuplicateAction | null;
  kind?: Kind | null;
  mediaVariant?: string | null;
  mediaAudio?: string | null;
  mediaAudioOnly?: boolean;
  playWhileDownloading?: boolean;
  rememberDir?: boolean;
  pageUrl?: string | null;
  mime?: string | null;
  sizeHint?: number | null;
  mediaLabel?: string | null;
}

/** As pages send it. */
export interface DownloadPatch {
  url?: string | null;
  referer?: string | null;
  description?: string | null;
  category?: string | null;
  fileName?: string | null;
  saveDir?: string | null;
  user?: string | null;
  password?: string | null;
  speedLimit?: number | null;
  maxConnections?: number | null;
  completion?: CompletionOptions | null;
}

/** As pages send it. */
export interface PendingExtra {
  user?: string | null;
  password?: string | null;
  referer?: string | null;
}

/** As pages send it. */
export interface AddLinksRequest {
  pendingId?: number;
  urls?: string[];
  saveDir?: string | null;
  category?: string | null;
  queueId?: string | null;
  startNow?: boolean;
}

/** As pages send it. */
export interface BatchRequest {
  pattern: string;
  mode: string;
  from: string;
  to: string;
  width: number;
}

/** As pages send it. */
export interface ProbeRequest {
  url?: string;
  kind?: Kind | null;
  referer?: string | null;
  cookies?: string | null;
  userAgent?: string | null;
  headers?: Record<string, string> | null;
  postData?: string | null;
  user?: string | null;
  password?: string | null;
}

/** As pages send it. */
export interface RemuxRequest {
  start?: number;
  videoStream?: number | null;
  videoCodec?: string | null;
  videoTag?: string | null;
  encodeVideo?: boolean;
  audioStream?: number | null;
  encodeAudio?: boolean;
  audioChannels?: number | null;
  subtitleStreams?: number[];
}

export interface Commands {
  list_downloads: { args: Record<string, never>; result: DownloadInfo[] };
  list_downloads_page: { args: { after?: number | null; limit: number; }; result: DownloadPage };
  get_download: { args: { id: number; }; result: DownloadDetail };
  add_download: { args: { req: AddRequest; }; result: number };
  start_downloads: { args: { ids: number[]; }; result: null };
  pause_downloads: { args: { ids: number[]; }; result: null };
  delete_downloads: { args: { ids: number[]; deleteFiles: boolean; }; result: null };
  resume_all: { args: Record<string, never>; result: null };
  stop_all: { args: Record<string, never>; result: null };
  delete_completed: { args: Record<string, never>; result: number };
  refresh_address: { args: { id: number; }; result: null };
  open_file: { args: { id: number; }; result: null };
  open_folder: { args: { id: number; }; result: null };
  open_with: { args: { id: number; appPath: string; }; result: null };
  move_download: { args: { id: number; newPath: string; replace?: boolean | null; }; result: DownloadInfo };
  update_download: { args: { id: number; patch: DownloadPatch; }; result: DownloadInfo };
  redownload: { args: { id: number; }; result: null };
  find_orphan_parts: { args: Record<string, never>; result: OrphanPart[] };
  delete_orphan_parts: { args: { paths: string[]; }; result: number };
  import_link_files: { args: { paths: string[]; }; result: ImportResult };
  import_dropped_files: { args: Uint8Array; result: ImportResult };
  list_queues: { args: Record<string, never>; result: Queue[] };
  create_queue: { args: { name: string; }; result: Queue };
  update_queue: { args: { queue: Queue; }; result: Queue };
  delete_queue: { args: { id: string; }; result: null };
  start_queue: { args: { id: string; }; result: null };
  stop_queue: { args: { id: string; }; result: null };
  move_in_queue: { args: { queueId: string; ids: number[]; direction: string; }; result: null };
  set_queue: { args: { ids: number[]; queueId?: string | null; }; result: null };
  cancel_when_done: { args: Record<string, never>; result: null };
  get_settings: { args: Record<string, never>; result: Settings };
  save_settings: { args: { settings: Settings; }; result: Settings };
  patch_settings: { args: { patch: Partial<Settings>; }; result: Settings };
  reset_settings: { args: Record<string, never>; result: Settings };
  import_settings: { args: { path: string; }; result: Settings };
  export_settings: { args: { path: string; }; result: null };
  set_ui_language: { args: { code: string; }; result: null };
  install_integration: { args: Record<string, never>; result: IntegrationStatus };
  integration_status: { args: Record<string, never>; result: IntegrationStatus };
  app_info: { args: Record<string, never>; result: AppInfo };
  media_players: { args: Record<string, never>; result: MediaPlayer[] };
  play_sound: { args: { kind: string; file?: string | null; }; result: null };
  player_window_buttons: { args: { show: boolean; }; result: null };
  service_lock: { args: Record<string, never>; result: ServiceLock };
  quit_app: { args: Record<string, never>; result: null };
  release_main_window: { args: Record<string, never>; result: null };
  check_service_status: { args: Record<string, never>; result: ServiceLock };
  get_pending: { args: { id: number; }; result: PendingDownload };
  cancel_pending: { args: { id: number; }; result: null };
  confirm_pending: { args: { id: number; req: AddRequest; }; result: number };
  new_pending_from_url: { args: { url: string; extra?: PendingExtra | null; }; result: number };
  new_pending_links: { args: { urls: string[]; source: LinksSource; }; result: number };
  get_pending_links: { args: { id: number; }; result: PendingLinks };
  cancel_pending_links: { args: { id: number; }; result: null };
  add_links: { args: { req: AddLinksRequest; }; result: number[] };
  batch_expand: { args: { req: BatchRequest; }; result: string[] };
  import_list: { args: { path: string; }; result: ListImport };
  export_list: { args: { path: string; format: string; ids: number[]; }; result: number };
  grabber_start: { args: { project: GrabberProject; }; result: number };
  grabber_state: { args: { id: number; from?: number | null; limit?: number | null; }; result: GrabberState };
  grabber_changes: { args: { id: number; from: number; limit?: number | null; }; result: GrabberChange };
  grabber_stop: { args: { id: number; }; result: null };
  grabber_load_project: { args: { path: string; }; result: GrabberProject };
  grabber_save_project: { args: { path: string; project: GrabberProject; }; result: string };
  probe_url: { args: { req: ProbeRequest; }; result: ProbeResult };
  probe_pending: { args: { id: number; }; result: ProbeResult };
  open_window: { args: { kind: string; id?: number | null; }; result: null };
  close_window: { args: { label: string; }; result: null };
  read_clipboard_text: { args: Record<string, never>; result: string };
  play_download: { args: { id: number; }; result: null };
  play_info: { args: { id: number; }; result: PlayInfo };
  play_with: { args: { id: number; appPath: string; }; result: unknown };
  play_status: { args: { id: number; }; result: PlayStatus };
  play_subtitles: { args: { id: number; run: number; stream: number; from: number; }; result: SubtitleCues };
  play_probe: { args: { id: number; }; result: PlayProbe };
  play_remux: { args: { id: number; request: RemuxRequest; }; result: RemuxStart };
  zip_preview: { args: { id: number; }; result: ZipListing };
  check_for_update: { args: Record<string, never>; result: UpdateInfo | null };
  install_update: { args: Record<string, never>; result: null };
  pending_update: { args: Record<string, never>; result: UpdateInfo | null };
  cancel_update: { args: Record<string, never>; result: boolean };
  tool_status: { args: Record<string, never>; result: ToolStatus };
  install_tool: { args: Record<string, never>; result: ToolStatus };
  update_tool: { args: Record<string, never>; result: ToolStatus };
  selftest_eval: { args: { label: string; js: string; }; result: unknown };
  selftest_report: { args: { report: unknown; }; result: unknown };
  selftest_plant_orphan: { args: { name: string; }; result: unknown };
  selftest_folder: { args: Record<string, never>; result: string };
}

export interface WindowCommands {
  set_title: { args: { title: string; }; result: null };
  inner_size: { args: Record<string, never>; result: WindowSize };
  scale_factor: { args: Record<string, never>; result: number };
  set_size: { args: { width: number; height: number; }; result: null };
  is_maximized: { args: Record<string, never>; result: boolean };
  is_minimized: { args: Record<string, never>; result: boolean };
  is_fullscreen: { args: Record<string, never>; result: boolean };
  minimize: { args: Record<string, never>; result: null };
  toggle_maximize: { args: Record<string, never>; result: null };
  start_drag: { args: Record<string, never>; result: null };
  set_keep_above: { args: { on: boolean; }; result: null };
  center: { args: Record<string, never>; result: null };
  close: { args: Record<string, never>; result: null };
  set_appearance: { args: { appearance?: string | null; }; result: null };
  dialog_folder: { args: { title?: string | null; defaultPath?: string | null; }; result: string | null };
  dialog_file: { args: { title?: string | null; defaultPath?: string | null; filters?: unknown; }; result: string | null };
  dialog_files: { args: { title?: string | null; defaultPath?: string | null; filters?: unknown; }; result: string[] | null };
  dialog_save: { args: { title?: string | null; defaultPath?: string | null; filters?: unknown; }; result: string | null };
  open_url: { args: { url: string; }; result: null };
  clipboard_write: { args: { text: string; }; result: null };
  visibility: { args: { visible: boolean; }; result: null };
}

export interface Events {
  'downloads-changed': DownloadsDelta;
  'queues-changed': Queue[];
  'settings-changed': Settings;
  'when-done-countdown': WhenDoneCountdown;
  'toast': Toast;
  'service-lock-changed': ServiceLock;
  'tool-progress': ToolProgress;
  'integration-changed': IntegrationStatus;
  'menu-action': MenuAction;
  'release-request': null;
  'update-available': UpdateInfo;
  'update-progress': UpdateProgress;
  'play-sound': unknown;
  'grabber-changed': GrabberChange | null;
  'jorv-player-closing': null;
}

export type FailureKind = 'servicePaused' | 'httpNotFound' | 'httpForbidden' | 'httpUnauthorized' | 'httpServerError' | 'httpStatus' | 'nameNotFound' | 'refused' | 'timedOut' | 'tlsUntrusted' | 'tlsFailed' | 'tooManyRedirects' | 'fileNotFound' | 'loginRefused' | 'fileMissing' | 'diskFull' | 'noSpace' | 'noPermission' | 'fileChanged' | 'rangesRefused' | 'cancelled';

export const FAILURE_KINDS: readonly FailureKind[] = ['servicePaused', 'httpNotFound', 'httpForbidden', 'httpUnauthorized', 'httpServerError', 'httpStatus', 'nameNotFound', 'refused', 'timedOut', 'tlsUntrusted', 'tlsFailed', 'tooManyRedirects', 'fileNotFound', 'loginRefused', 'fileMissing', 'diskFull', 'noSpace', 'noPermission', 'fileChanged', 'rangesRefused', 'cancelled'];


// The records pages get from the program, as its command index describes them (contract.gen.ts).
export type {
  CompletionOptions,
  DownloadDetail,
  DownloadInfo,
  DownloadStatus,
  DownloadsDelta,
  Kind as SourceKind,
  Queue as QueueView,
  SegmentInfo,
  Settings,
  WhenDoneAction,
} from './contract.gen';

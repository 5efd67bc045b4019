// The records pages get from the program, as its command index describes them (contract.gen.ts).
export type {
  CompletionOptions,
  DownloadDetail,
  DownloadInfo,
  DownloadPage,
  DownloadPatch,
  DownloadStatus,
  DownloadsDelta,
  Kind as SourceKind,
  ListCounts,
  Queue as QueueView,
  SegmentInfo,
  Settings,
  WhenDoneAction,
} from './contract.gen';

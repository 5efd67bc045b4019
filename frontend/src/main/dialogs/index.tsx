import type { ComponentType } from 'preact';
import { lazy, Suspense } from 'preact/compat';
import type { DialogViewProps } from '../../components/dialog';
import { useStore, windowStore } from '../../shell/page';
import { AboutDialog } from './AboutDialog';
import { AddUrlDialog } from './AddUrlDialog';
import { BatchDialog } from './BatchDialog';
import { ConfirmDialog } from './ConfirmDialog';
import { DeleteDialog } from './DeleteDialog';
import { ExtensionPrompt } from './ExtensionPrompt';
import { FeedbackPrompt } from './FeedbackPrompt';
import { PropertiesDialog } from './PropertiesDialog';

export type DialogView = ComponentType<DialogViewProps>;

const state = () => windowStore.getState();

// The dialog kinds of the main window's stack. Kinds built elsewhere add their view here.
export const DIALOG_VIEWS: Record<string, DialogView> = {
  addUrl: AddUrlDialog,
  batch: BatchDialog,
  properties: PropertiesDialog,
  delete: DeleteDialog,
  confirm: ConfirmDialog,
  about: AboutDialog,
  scheduler: lazy(() => import('./Scheduler')) as unknown as DialogView,
  extensionPrompt: ExtensionPrompt,
  feedbackPrompt: FeedbackPrompt,
  options: lazy(() => import('../../options/OptionsDialog')) as unknown as DialogView,
  orphans: lazy(() => import('../../orphans/LeftoverWindow')) as unknown as DialogView,
  zipPreview: lazy(() => import('../../zippreview/ZipPreviewDialog')) as unknown as DialogView,
  export: lazy(() => import('./ExportDialog')) as unknown as DialogView,
  grabber: lazy(() => import('./GrabberDialog')) as unknown as DialogView,
  update: lazy(() => import('../../update/UpdateDialog')) as unknown as DialogView,
};

export function DialogLayer() {
  const modals = useStore((s) => s.modals);
  const counting = useStore((s) => !!s.countdown?.action);
  return (
    <>
      {modals.map((m, i) => {
        const View = DIALOG_VIEWS[m.kind];
        if (!View) return null;
        return (
          <Suspense key={m.uid} fallback={null}>
            <View modal={m} top={i === modals.length - 1 && !counting} close={() => state().closeModal(m.uid)} />
          </Suspense>
        );
      })}
    </>
  );
}

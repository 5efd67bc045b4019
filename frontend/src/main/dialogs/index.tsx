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

// A view loaded when first shown; the module's default export must take a dialog view's props.
function lazyView(load: () => Promise<{ default: DialogView }>): DialogView {
  const View = lazy(load);
  return (props: DialogViewProps) => <View {...props} />;
}

// The dialog kinds of the main window's stack. Kinds built elsewhere add their view here.
export const DIALOG_VIEWS: Record<string, DialogView> = {
  addUrl: AddUrlDialog,
  batch: BatchDialog,
  properties: PropertiesDialog,
  delete: DeleteDialog,
  confirm: ConfirmDialog,
  about: AboutDialog,
  scheduler: lazyView(() => import('./Scheduler')),
  extensionPrompt: ExtensionPrompt,
  feedbackPrompt: FeedbackPrompt,
  options: lazyView(() => import('../../options/OptionsDialog')),
  orphans: lazyView(() => import('../../orphans/LeftoverWindow')),
  zipPreview: lazyView(() => import('../../zippreview/ZipPreviewDialog')),
  export: lazyView(() => import('./ExportDialog')),
  grabber: lazyView(() => import('./GrabberDialog')),
  update: lazyView(() => import('../../update/UpdateDialog')),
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

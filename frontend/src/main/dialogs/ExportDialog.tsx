import { useState } from 'preact/hooks';
import { translate } from '../../i18n/i18n';
import { Dialog } from '../../components/dialog';
import { Radio } from '../../components/controls';
import { chooseSavePath } from '../../components/window';
import { invoke } from '../../shell/bridge';
import { callCommand, useStore, windowStore } from '../../shell/page';
import type { DialogViewProps } from '../../components/dialog';

type Format = 'txt' | 'ef2' | 'json';

const FORMATS: { id: Format; label: () => string; hint: () => string }[] = [
  { id: 'txt', label: () => translate('Text file (.txt)'), hint: () => translate('one address per line') },
  {
    id: 'ef2',
    label: () => translate('EF2 list (.ef2)'),
    hint: () => translate('addresses with referer, user agent and cookies'),
  },
  {
    id: 'json',
    label: () => translate('Jorv JSON (.json)'),
    hint: () => translate('everything, including folders and descriptions'),
  },
];

const GROUP = { alignItems: 'flex-start' };
const CHOICES = { display: 'flex', flexDirection: 'column', gap: '2px' };
const HINT = { marginLeft: '24px', fontSize: '12px' };

/** The path with the format's extension, unless its name already ends in one. */
export function withExtension(path: string, format: Format): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  return /\.[A-Za-z0-9]+$/.test(name) ? path : `${path}.${format}`;
}

export default function ExportDialog({ modal, top, close }: DialogViewProps) {
  const selected = ((modal.ids as number[] | undefined) ?? []).filter((id) => windowStore.getState().downloads.has(id));
  const total = useStore((s) => s.pending?.total ?? s.downloads.size);
  const [format, setFormat] = useState<Format>('txt');
  const [which, setWhich] = useState<'all' | 'selected'>(selected.length ? 'selected' : 'all');
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);

  const browse = async () => {
    const chosen = await chooseSavePath({
      title: translate('Export download list'),
      defaultPath: path.trim() || `jorv-downloads.${format}`,
      filters: [{ name: FORMATS.find((f) => f.id === format)!.label(), extensions: [format] }],
    }).catch(() => null);
    if (chosen) setPath(chosen);
  };

  const run = async () => {
    if (busy) return;
    if (!path.trim()) return void browse();
    setBusy(true);
    const ids = which === 'selected' ? selected : [];
    const n = await callCommand(
      invoke('export_list', { path: withExtension(path.trim(), format), format, ids }),
      translate('Export failed'),
    );
    setBusy(false);
    if (n == null) return;
    windowStore
      .getState()
      .toast(n === 1 ? translate('Exported {n} download.', { n }) : translate('Exported {n} downloads.', { n }));
    close();
  };

  return (
    <Dialog
      title={translate('Export download list')}
      width={480}
      top={top}
      onClose={close}
      onEnter={() => void run()}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" disabled={busy} onClick={() => void run()}>
            {translate('Export')}
          </button>
        </>
      }
    >
      <div class="form">
        <div class="form-row" style={GROUP} role="radiogroup" aria-label={translate('Format')}>
          <span class="form-label">{translate('Format')}</span>
          <div style={CHOICES}>
            {FORMATS.map((f) => (
              <div key={f.id}>
                <Radio name="export-format" label={f.label()} value={f.id} current={format} onChange={setFormat} />
                <div class="dim" style={HINT}>
                  {f.hint()}
                </div>
              </div>
            ))}
          </div>
        </div>
        <div class="form-row" style={GROUP} role="radiogroup" aria-label={translate('Downloads')}>
          <span class="form-label">{translate('Downloads')}</span>
          <div style={CHOICES}>
            <Radio
              name="export-which"
              label={translate('All downloads ({n})', { n: total })}
              value="all"
              current={which}
              onChange={setWhich}
            />
            <Radio
              name="export-which"
              label={translate('Selected downloads ({n})', { n: selected.length })}
              value="selected"
              current={which}
              disabled={selected.length === 0}
              onChange={setWhich}
            />
          </div>
        </div>
        <label class="form-row">
          <span class="form-label">{translate('Save to:')}</span>
          <input
            type="text"
            data-autofocus
            placeholder={translate('Choose a file…')}
            value={path}
            onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          />
          <button type="button" class="btn" onClick={() => void browse()}>
            {translate('Browse…')}
          </button>
        </label>
      </div>
    </Dialog>
  );
}

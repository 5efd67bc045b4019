import { useEffect, useState } from 'preact/hooks';
import { NumberInput, Radio } from '../../components/controls';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { errorText } from '../../shell/commands';
import { callCommand } from '../../shell/page';
import * as A from '../actions';

const EXAMPLE = 'https://example.com/photos/img_*.jpg';

export function BatchDialog({ top, close }: DialogViewProps) {
  const [req, setReq] = useState({ pattern: EXAMPLE, mode: 'numbers', from: '1', to: '20', width: 3 });
  const [preview, setPreview] = useState<{ for: typeof req; urls: string[] | null; error: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const stars = (req.pattern.match(/\*/g) ?? []).length;
  useEffect(() => {
    if (stars !== 1) return;
    const handle = setTimeout(() => {
      const asked = req;
      invoke('batch_expand', { req: asked }).then(
        (urls) => setPreview({ for: asked, urls, error: null }),
        (err) => setPreview({ for: asked, urls: null, error: errorText(err) }),
      );
    }, 150);
    return () => clearTimeout(handle);
  }, [req, stars]);
  const current = stars === 1 && preview?.for === req ? preview : null;
  const urls = current?.urls ?? [];
  const canOk = !!current && urls.length > 0 && !busy;
  const ok = async () => {
    if (!canOk) return;
    setBusy(true);
    const r = await callCommand(
      invoke('new_pending_links', { urls, source: 'batch' }).then(() => true),
      translate('Could not add the batch'),
    );
    setBusy(false);
    if (r) close();
  };
  const setBound = (key: 'from' | 'to', text: string) => {
    const value = req.mode === 'letters' ? text.slice(-1) : text.replace(/\D/g, '');
    setReq({ ...req, [key]: value });
  };
  const boundInput = (key: 'from' | 'to', label: string) => (
    <label class="form-inline">
      <span>{label}</span>
      <input
        type="text"
        style={{ width: '70px' }}
        value={req[key]}
        onInput={(e) => {
          const el = e.currentTarget as HTMLInputElement;
          setBound(key, el.value);
          el.value = req.mode === 'letters' ? el.value.slice(-1) : el.value.replace(/\D/g, '');
        }}
      />
    </label>
  );
  return (
    <Dialog
      title={translate('Batch download')}
      width={600}
      top={top}
      onClose={close}
      onEnter={ok}
      footerLeft={
        current?.urls ? (
          <span class="dim">
            {urls.length === 1 ? translate('{n} file', { n: 1 }) : translate('{n} files', { n: urls.length })}
          </span>
        ) : null
      }
      footer={<DialogFooter onClose={close} onOk={ok} okDisabled={!canOk} />}
    >
      <div class="form">
        <p class="dim">
          {translate('Put a * where the number or letter changes, e.g. {example}.', { example: '\u0000' })
            .split('\u0000')
            .flatMap((part, i) => (i === 0 ? [part] : [<code key={i}>https://example.com/img_*.jpg</code>, part]))}
        </p>
        <label class="form-row">
          <span class="form-label">{translate('Address:')}</span>
          <input
            type="text"
            data-autofocus
            value={req.pattern}
            onInput={(e) => setReq({ ...req, pattern: (e.currentTarget as HTMLInputElement).value })}
          />
        </label>
        <div class="form-row">
          <span class="form-label">{translate('Replace * with:')}</span>
          <Radio
            name="batch-mode"
            label={translate('Numbers')}
            value="numbers"
            current={req.mode}
            onChange={() => setReq({ ...req, mode: 'numbers', from: '1', to: '20' })}
          />
          <Radio
            name="batch-mode"
            label={translate('Letters')}
            value="letters"
            current={req.mode}
            onChange={() => setReq({ ...req, mode: 'letters', from: 'a', to: 'z' })}
          />
        </div>
        <div class="form-row">
          <span class="form-label" />
          {boundInput('from', translate('From:'))}
          {boundInput('to', translate('To:'))}
          {req.mode === 'numbers' && (
            <label class="form-inline">
              <span>{translate('Wildcard size:')}</span>
              <NumberInput
                value={req.width}
                min={0}
                max={10}
                width={56}
                onChange={(width) => setReq({ ...req, width })}
              />
              <span class="dim">
                {translate('e.g. {example}', {
                  example: req.width === 0 ? translate('no padding') : '1'.padStart(req.width, '0'),
                })}
              </span>
            </label>
          )}
        </div>
        <div class="batch-preview selectable" aria-label={translate('Preview')}>
          {stars === 0 ? (
            <p class="dim">{translate('Put a * where the number or letter goes.')}</p>
          ) : stars > 1 ? (
            <p class="err">{translate('Use only one * wildcard.')}</p>
          ) : current?.error ? (
            <p class="err">{current.error}</p>
          ) : (
            <>
              {urls.slice(0, 500).map((u) => (
                <div key={u}>{u}</div>
              ))}
              {urls.length > 500 && <div class="dim">{translate('… and {n} more', { n: urls.length - 500 })}</div>}
            </>
          )}
        </div>
        <div class="form-row">
          <span class="dim">
            {translate('Already have the links in a file? Jorv reads text, HTML, PDF, Word and Excel files.')}
          </span>
          <button
            type="button"
            class="btn"
            disabled={busy}
            title={translate('From a file…')}
            onClick={async () => {
              if (await A.importLinkFiles()) close();
            }}
          >
            {translate('From a file…')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

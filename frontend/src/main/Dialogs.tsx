import type { ComponentType } from 'preact';
import { lazy, Suspense } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { builtinName, formatLongDateTime, formatPercent, formatSize, formatVersion, percentOf, statusText } from '../format/format';
import { fileKind, isAddress, joinPath } from '../format/filekind';
import { Dialog } from '../components/dialog';
import { Checkbox, NumberInput, ProgressBar, Radio, Spinner } from '../components/controls';
import { FileIcon, Glyph, Icon } from '../components/icons';
import { chooseSavePath, openExternal, readClipboard } from '../components/window';
import { invoke } from '../shell/bridge';
import { callCommand, useStore, windowStore } from '../shell/page';
import type { Modal } from '../shell/store';
import type { DownloadDetail } from '../shell/types';
import * as A from './actions';
import { ExtensionPrompt, FeedbackPrompt } from './Prompts';
import { SITE } from './site';
import { countdownText } from './prompts';

export interface DialogViewProps {
  modal: Modal;
  top: boolean;
  close: () => void;
}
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
  options: lazy(() => import('../options/OptionsDialog')) as unknown as DialogView,
  orphans: lazy(() => import('../orphans/LeftoverWindow')) as unknown as DialogView,
  export: lazy(() => import('./dialogs/ExportDialog')) as unknown as DialogView,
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

function AddUrlDialog({ top, close }: DialogViewProps) {
  const [url, setUrl] = useState('');
  const [auth, setAuth] = useState(false);
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const userField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    void readClipboard().then((text) => {
      const t = text.trim();
      const el = field.current;
      if (isAddress(t) && el && !el.value) {
        // Filled and selected at once: a key typed before the next frame replaces the address, not joins it.
        el.value = t;
        el.select();
        setUrl(t);
      }
    });
  }, []);
  useEffect(() => {
    if (auth) userField.current?.focus();
  }, [auth]);
  const trimmed = url.trim();
  const valid = isAddress(trimmed);
  const ok = async () => {
    if (!valid || busy) return;
    setBusy(true);
    const r = await callCommand(
      invoke('new_pending_from_url', { url: trimmed, extra: auth ? { user, password } : null }).then(() => true),
      translate('Could not add the address'),
    );
    setBusy(false);
    if (r) close();
  };
  return (
    <Dialog
      title={translate('Add URL')}
      icon="plus"
      width={520}
      top={top}
      onClose={close}
      onEnter={ok}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" disabled={!valid || busy} onClick={ok}>
            {translate('OK')}
          </button>
        </>
      }
    >
      <div class="form">
        <label class="form-row">
          <span class="form-label">{translate('Address:')}</span>
          <input ref={field} type="text" data-autofocus value={url} placeholder="https://" onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
        </label>
        {trimmed !== '' && !valid && <div class="form-hint err">{translate('Enter a full http://, https:// or ftp:// address.')}</div>}
        <Checkbox label={translate('Use authorization')} checked={auth} onChange={setAuth} />
        {auth && (
          <div class="form-row">
            <span class="form-label">{translate('Login:')}</span>
            <input ref={userField} type="text" value={user} placeholder={translate('user name')} aria-label={translate('user name')} onInput={(e) => setUser((e.currentTarget as HTMLInputElement).value)} />
            <input type="password" value={password} placeholder={translate('password')} aria-label={translate('password')} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} />
          </div>
        )}
      </div>
    </Dialog>
  );
}

const EXAMPLE = 'https://example.com/photos/img_*.jpg';

function BatchDialog({ top, close }: DialogViewProps) {
  const [req, setReq] = useState({ pattern: EXAMPLE, mode: 'numbers', from: '1', to: '20', width: 3 });
  const [preview, setPreview] = useState<{ for: typeof req; urls: string[] | null; error: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const stars = (req.pattern.match(/\*/g) ?? []).length;
  useEffect(() => {
    if (stars !== 1) return;
    const handle = setTimeout(() => {
      const asked = req;
      invoke<string[]>('batch_expand', { req: asked }).then(
        (urls) => setPreview({ for: asked, urls, error: null }),
        (err) => setPreview({ for: asked, urls: null, error: typeof err === 'string' ? err : String(err?.message ?? err) }),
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
    const r = await callCommand(invoke('new_pending_links', { urls, source: 'batch' }).then(() => true), translate('Could not add the batch'));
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
      footerLeft={current?.urls ? <span class="dim">{urls.length === 1 ? translate('{n} file', { n: 1 }) : translate('{n} files', { n: urls.length })}</span> : null}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" disabled={!canOk} onClick={ok}>
            {translate('OK')}
          </button>
        </>
      }
    >
      <div class="form">
        <p class="dim">
          {translate('Put a * where the number or letter changes, e.g. {example}.', { example: '\u0000' })
            .split('\u0000')
            .flatMap((part, i) => (i === 0 ? [part] : [<code key={i}>https://example.com/img_*.jpg</code>, part]))}
        </p>
        <label class="form-row">
          <span class="form-label">{translate('Address:')}</span>
          <input type="text" data-autofocus value={req.pattern} onInput={(e) => setReq({ ...req, pattern: (e.currentTarget as HTMLInputElement).value })} />
        </label>
        <div class="form-row">
          <span class="form-label">{translate('Replace * with:')}</span>
          <Radio name="batch-mode" label={translate('Numbers')} value="numbers" current={req.mode} onChange={() => setReq({ ...req, mode: 'numbers', from: '1', to: '20' })} />
          <Radio name="batch-mode" label={translate('Letters')} value="letters" current={req.mode} onChange={() => setReq({ ...req, mode: 'letters', from: 'a', to: 'z' })} />
        </div>
        <div class="form-row">
          <span class="form-label" />
          {boundInput('from', translate('From:'))}
          {boundInput('to', translate('To:'))}
          {req.mode === 'numbers' && (
            <label class="form-inline">
              <span>{translate('Wildcard size:')}</span>
              <NumberInput value={req.width} min={0} max={10} width={56} onChange={(width) => setReq({ ...req, width })} />
              <span class="dim">{translate('e.g. {example}', { example: req.width === 0 ? translate('no padding') : '1'.padStart(req.width, '0') })}</span>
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
          <span class="dim">{translate('Already have the links in a file? Jorv reads text, HTML, PDF, Word and Excel files.')}</span>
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

function PropertiesDialog({ modal, top, close }: DialogViewProps) {
  const id = modal.id as number;
  const live = useStore((s) => s.downloads.get(id));
  const settings = useStore((s) => s.settings);
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [form, setForm] = useState({ url: '', referer: '', description: '', category: '', user: '', password: '', maxConnections: 8, limitOn: false, limit: 256 });
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    void callCommand(invoke<DownloadDetail | null>('get_download', { id }), translate('Could not load the download')).then((d) => {
      if (!d) return close();
      setDetail(d);
      setForm({
        url: d.url,
        referer: d.referer ?? '',
        description: d.description ?? '',
        category: d.category,
        user: d.user ?? '',
        password: '',
        maxConnections: d.maxConnections,
        limitOn: d.speedLimit != null,
        limit: d.speedLimit ?? 256,
      });
    });
  }, [id]);
  const d = live ?? detail;
  const name = d?.fileName ?? '';
  const categories = Array.isArray(settings?.categories) ? (settings!.categories as { id: string; name: string }[]) : [];
  const set = (patch: Partial<typeof form>) => setForm({ ...form, ...patch });
  const ok = async () => {
    if (!detail || saving) return;
    const patch: Record<string, unknown> = {
      referer: form.referer.trim() || null,
      description: form.description,
      category: form.category,
      user: form.user || null,
      maxConnections: form.maxConnections,
      speedLimit: form.limitOn ? form.limit : null,
    };
    if (form.url.trim() !== detail.url) patch.url = form.url.trim();
    if (form.password) patch.password = form.password;
    setSaving(true);
    const r = await callCommand(invoke('update_download', { id, patch }).then(() => true), translate('Could not save'));
    setSaving(false);
    if (r) close();
  };
  const status = d ? statusText(d) : '';
  const p = d ? percentOf(d) : null;
  const statusLine = d && p != null && d.status !== 'completed' && d.status !== 'downloading' ? `${status} (${formatPercent(d)})` : status;
  const text = (key: 'url' | 'referer' | 'description', label: string, placeholder?: string) => (
    <label class="form-row">
      <span class="form-label">{label}</span>
      <input type="text" value={form[key]} placeholder={placeholder} onInput={(e) => set({ [key]: (e.currentTarget as HTMLInputElement).value })} />
    </label>
  );
  return (
    <Dialog
      title={detail ? translate('Properties — {name}', { name }) : translate('Properties')}
      width={580}
      top={top}
      onClose={close}
      footerLeft={
        <button
          type="button"
          class="btn"
          disabled={!d}
          onClick={async () => {
            if (!d) return;
            const path = await chooseSavePath({ title: translate('Move / rename'), defaultPath: joinPath(d.saveDir, d.fileName) }).catch(() => null);
            if (path) await callCommand(invoke('move_download', { id, newPath: path }), translate('Move failed'));
          }}
        >
          {translate('Move/Rename…')}
        </button>
      }
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" disabled={!detail || saving} onClick={ok}>
            {translate('OK')}
          </button>
        </>
      }
    >
      {!detail ? (
        <Spinner />
      ) : (
        <div class="form">
          <div class="dl-head">
            <FileIcon kind={fileKind(name)} size={36} />
            <div class="dl-names">
              <div class="dl-name selectable">{name}</div>
              <div class="dl-url dim selectable">{d?.saveDir}</div>
            </div>
          </div>
          <label class="form-row">
            <span class="form-label">{translate('Category:')}</span>
            <select value={form.category} onChange={(e) => set({ category: (e.currentTarget as HTMLSelectElement).value })}>
              {categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {builtinName(c.name)}
                </option>
              ))}
            </select>
          </label>
          {text('url', translate('Address:'))}
          {detail.finalUrl && detail.finalUrl !== detail.url && <div class="form-hint dim">{translate('Redirected to {url}', { url: detail.finalUrl })}</div>}
          {text('referer', translate('Referer:'), translate('(none)'))}
          {text('description', translate('Description:'))}
          <div class="form-row">
            <span class="form-label">{translate('Login:')}</span>
            <input type="text" value={form.user} placeholder={translate('user name')} aria-label={translate('user name')} onInput={(e) => set({ user: (e.currentTarget as HTMLInputElement).value })} />
            <input
              type="password"
              value={form.password}
              placeholder={detail.user ? translate('(unchanged)') : translate('password')}
              aria-label={translate('password')}
              onInput={(e) => set({ password: (e.currentTarget as HTMLInputElement).value })}
            />
          </div>
          <dl class="facts">
            <div class="fact">
              <dt>{translate('Size:')}</dt>
              <dd>{d?.size != null ? formatSize(d.size) : translate('Unknown')}</dd>
            </div>
            <div class="fact">
              <dt>{translate('Status:')}</dt>
              <dd>{statusLine}</dd>
            </div>
            <div class="fact">
              <dt>{translate('Added:')}</dt>
              <dd>{formatLongDateTime(detail.addedAt)}</dd>
            </div>
            <div class="fact">
              <dt>{translate('Last try:')}</dt>
              <dd>{d?.lastTryAt ? formatLongDateTime(d.lastTryAt) : translate('Never')}</dd>
            </div>
            <div class="fact">
              <dt>{translate('Resume:')}</dt>
              <dd>{d?.resumable == null ? translate('Unknown') : d.resumable ? translate('Yes') : translate('No')}</dd>
            </div>
            <div class="fact">
              <dt>{translate('Type:')}</dt>
              <dd>{(detail.mime || detail.kind.toUpperCase()) + (detail.mediaLabel ? ` · ${detail.mediaLabel}` : '')}</dd>
            </div>
          </dl>
          <div class="form-row">
            <span class="form-label">{translate('Connections:')}</span>
            <select value={String(form.maxConnections)} onChange={(e) => set({ maxConnections: Number((e.currentTarget as HTMLSelectElement).value) })}>
              {Array.from({ length: 32 }, (_, i) => (
                <option key={i} value={String(i + 1)}>
                  {i + 1}
                </option>
              ))}
            </select>
            <Checkbox label={translate('Limit this file to')} checked={form.limitOn} onChange={(limitOn) => set({ limitOn })} />
            <NumberInput value={form.limit} min={1} max={1000000} width={80} disabled={!form.limitOn} onChange={(limit) => set({ limit })} />
            <span>{translate('KB/s')}</span>
          </div>
        </div>
      )}
    </Dialog>
  );
}

function DeleteDialog({ modal, top, close }: DialogViewProps) {
  const ids = modal.ids as number[];
  const downloads = windowStore.getState().downloads;
  const names = ids.map((id) => downloads.get(id)?.fileName ?? String(id));
  const [withFiles, setWithFiles] = useState(!!modal.withFiles);
  const run = () => {
    close();
    void callCommand(invoke('delete_downloads', { ids, deleteFiles: withFiles }), translate('Delete failed'));
  };
  const [before, after] =
    ids.length === 1
      ? translate('Remove {name} from the list?', { name: '\u0000' }).split('\u0000')
      : translate('Remove {n} downloads from the list?', { n: '\u0000' }).split('\u0000');
  return (
    <Dialog
      title={translate('Delete downloads')}
      width={440}
      top={top}
      onClose={close}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary danger" data-autofocus onClick={run}>
            {translate('Delete')}
          </button>
        </>
      }
    >
      <div class="confirm-body">
        <Icon name="warn" size={32} tint="orange" />
        <div class="confirm-text">
          <p>
            {before}
            <strong>{ids.length === 1 ? names[0] : ids.length}</strong>
            {after}
          </p>
          {ids.length > 1 && (
            <ul class="name-list selectable">
              {names.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          )}
          <Checkbox label={translate('Also delete the files from disk')} checked={withFiles} onChange={setWithFiles} />
        </div>
      </div>
    </Dialog>
  );
}

function ConfirmDialog({ modal, top, close }: DialogViewProps) {
  const run = () => {
    close();
    (modal.onOk as (() => void) | undefined)?.();
  };
  return (
    <Dialog
      title={modal.title as string}
      width={420}
      top={top}
      onClose={close}
      footer={
        <>
          <button type="button" class="btn" onClick={close}>
            {translate('Cancel')}
          </button>
          <button type="button" class="btn primary" data-autofocus onClick={run}>
            {(modal.okLabel as string) || translate('OK')}
          </button>
        </>
      }
    >
      <div class="confirm-body">
        <Icon name="done" size={28} tint="blue" />
        <p class="confirm-text">{modal.message as string}</p>
      </div>
    </Dialog>
  );
}

function AboutDialog({ top, close }: DialogViewProps) {
  const [version, setVersion] = useState<string | null>(null);
  const [check, setCheck] = useState<'idle' | 'busy' | 'none' | 'failed'>('idle');
  useEffect(() => {
    invoke<{ version: string }>('app_info').then(
      (info) => setVersion(info?.version ?? ''),
      () => setVersion(''),
    );
  }, []);
  const checkNow = async () => {
    setCheck('busy');
    try {
      let info = await invoke<unknown>('pending_update');
      if (!info) info = await invoke<unknown>('check_for_update');
      if (info) {
        close();
        A.openDialog('update', { info });
      } else setCheck('none');
    } catch {
      setCheck('failed');
    }
  };
  const links: [string, string][] = [
    [translate('Website'), '/'],
    [translate("What's New"), '/changelog/'],
    [translate('Support'), '/support/'],
    [translate('Privacy'), '/privacy/'],
    [translate('Terms'), '/terms/'],
  ];
  return (
    <Dialog title={translate('About Jorv')} width={340} top={top} onClose={close}>
      <div class="about">
        <Icon name="download" size={56} tint="blue" />
        <div class="about-name">Jorv</div>
        <div class="dim">{version ? translate('Version {version}', { version: formatVersion(version) }) : '\u00a0'}</div>
        <button type="button" class="btn" disabled={check === 'busy'} onClick={checkNow}>
          {check === 'busy' ? translate('Checking for updates…') : translate('Check for Updates…')}
        </button>
        {check === 'none' && <div class="ok">{translate("You're up to date")}</div>}
        {check === 'failed' && <div class="err">{translate('Could not check for updates.')}</div>}
        <div class="about-links">
          {links.map(([label, path]) => (
            <a key={path} href="#" title={SITE} onClick={(e) => (e.preventDefault(), void openExternal(SITE + path).catch(() => {}))}>
              {label}
            </a>
          ))}
        </div>
      </div>
    </Dialog>
  );
}

/** The when-done countdown: its own layer, shown while the engine counts down. */
export function CountdownLayer({ platformName }: { platformName: string }) {
  const countdown = useStore((s) => s.countdown);
  const first = useRef<{ key: string; seconds: number } | null>(null);
  if (!countdown?.action) {
    first.current = null;
    return null;
  }
  const key = `${countdown.action}|${countdown.queueName}`;
  if (!first.current || first.current.key !== key) first.current = { key, seconds: Math.max(1, countdown.secondsLeft) };
  const share = Math.max(0, Math.min(100, (countdown.secondsLeft / first.current.seconds) * 100));
  const cancel = () => {
    state().setCountdown(null);
    void callCommand(invoke('cancel_when_done'), translate('Could not cancel'));
  };
  const [before, after] = countdownText(countdown.action, countdown.secondsLeft, platformName).split('\u0000');
  return (
    <div class="countdown-layer">
      <Dialog
        title={translate('Downloads finished')}
        width={420}
        onClose={cancel}
        footer={
          <button type="button" class="btn primary" data-autofocus onClick={cancel}>
            {translate('Cancel')}
          </button>
        }
      >
        <div class="confirm-body">
          <Glyph name="warn" size={28} class="warn" />
          <div class="confirm-text">
            <p>
              {before}
              <strong>{countdown.secondsLeft}</strong>
              {after}
            </p>
            <p class="dim">{translate('“{name}” has finished.', { name: builtinName(countdown.queueName) })}</p>
            <ProgressBar value={share} state="paused" />
          </div>
        </div>
      </Dialog>
    </div>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { Checkbox, NumberInput, Spinner } from '../../components/controls';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { FileIcon } from '../../components/icons';
import { fileKind } from '../../format/filekind';
import { builtinName, formatLongDateTime, formatPercent, formatSize, percentOf, statusText } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand, useStore } from '../../shell/page';
import type { DownloadDetail, DownloadPatch } from '../../shell/types';
import * as A from '../actions';

export function PropertiesDialog({ modal, top, close }: DialogViewProps) {
  const id = modal.id as number;
  const live = useStore((s) => s.downloads.get(id));
  const settings = useStore((s) => s.settings);
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [form, setForm] = useState({
    url: '',
    referer: '',
    description: '',
    category: '',
    user: '',
    password: '',
    maxConnections: 8,
    limitOn: false,
    limit: 256,
  });
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    void callCommand(invoke('get_download', { id }), translate('Could not load the download')).then((d) => {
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
  const categories = Array.isArray(settings?.categories)
    ? (settings!.categories as { id: string; name: string }[])
    : [];
  const set = (patch: Partial<typeof form>) => setForm({ ...form, ...patch });
  const ok = async () => {
    if (!detail || saving) return;
    const patch: DownloadPatch = {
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
    const r = await callCommand(
      invoke('update_download', { id, patch }).then(() => true),
      translate('Could not save'),
    );
    setSaving(false);
    if (r) close();
  };
  const status = d ? statusText(d) : '';
  const p = d ? percentOf(d) : null;
  const statusLine =
    d && p != null && d.status !== 'completed' && d.status !== 'downloading'
      ? `${status} (${formatPercent(d)})`
      : status;
  const text = (key: 'url' | 'referer' | 'description', label: string, placeholder?: string) => (
    <label class="form-row">
      <span class="form-label">{label}</span>
      <input
        type="text"
        value={form[key]}
        placeholder={placeholder}
        onInput={(e) => set({ [key]: (e.currentTarget as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <Dialog
      title={detail ? translate('Properties — {name}', { name }) : translate('Properties')}
      width={580}
      top={top}
      onClose={close}
      footerLeft={
        <button type="button" class="btn" disabled={!d} onClick={() => d && void A.moveRename(id)}>
          {translate('Move/Rename…')}
        </button>
      }
      footer={<DialogFooter onClose={close} onOk={ok} okDisabled={!detail || saving} />}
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
            <select
              value={form.category}
              onChange={(e) => set({ category: (e.currentTarget as HTMLSelectElement).value })}
            >
              {categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {builtinName(c.name)}
                </option>
              ))}
            </select>
          </label>
          {text('url', translate('Address:'))}
          {detail.finalUrl && detail.finalUrl !== detail.url && (
            <div class="form-hint dim">{translate('Redirected to {url}', { url: detail.finalUrl })}</div>
          )}
          {text('referer', translate('Referer:'), translate('(none)'))}
          {text('description', translate('Description:'))}
          <div class="form-row">
            <span class="form-label">{translate('Login:')}</span>
            <input
              type="text"
              value={form.user}
              placeholder={translate('user name')}
              aria-label={translate('user name')}
              onInput={(e) => set({ user: (e.currentTarget as HTMLInputElement).value })}
            />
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
              <dd>
                {(detail.mime || detail.kind.toUpperCase()) + (detail.mediaLabel ? ` · ${detail.mediaLabel}` : '')}
              </dd>
            </div>
          </dl>
          <div class="form-row">
            <span class="form-label">{translate('Connections:')}</span>
            <select
              value={String(form.maxConnections)}
              onChange={(e) => set({ maxConnections: Number((e.currentTarget as HTMLSelectElement).value) })}
            >
              {Array.from({ length: 32 }, (_, i) => (
                <option key={i} value={String(i + 1)}>
                  {i + 1}
                </option>
              ))}
            </select>
            <Checkbox
              label={translate('Limit this file to')}
              checked={form.limitOn}
              onChange={(limitOn) => set({ limitOn })}
            />
            <NumberInput
              value={form.limit}
              min={1}
              max={1000000}
              width={80}
              disabled={!form.limitOn}
              onChange={(limit) => set({ limit })}
            />
            <span>{translate('KB/s')}</span>
          </div>
        </div>
      )}
    </Dialog>
  );
}

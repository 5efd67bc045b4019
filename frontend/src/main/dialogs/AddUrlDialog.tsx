import { useEffect, useRef, useState } from 'preact/hooks';
import { Checkbox } from '../../components/controls';
import { Dialog, DialogFooter, type DialogViewProps } from '../../components/dialog';
import { readClipboard } from '../../components/window';
import { isAddress } from '../../format/filekind';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand } from '../../shell/page';

export function AddUrlDialog({ top, close }: DialogViewProps) {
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
      footer={<DialogFooter onClose={close} onOk={ok} okDisabled={!valid || busy} />}
    >
      <div class="form">
        <label class="form-row">
          <span class="form-label">{translate('Address:')}</span>
          <input
            ref={field}
            type="text"
            data-autofocus
            value={url}
            placeholder="https://"
            onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
        {trimmed !== '' && !valid && (
          <div class="form-hint err">{translate('Enter a full http://, https:// or ftp:// address.')}</div>
        )}
        <Checkbox label={translate('Use authorization')} checked={auth} onChange={setAuth} />
        {auth && (
          <div class="form-row">
            <span class="form-label">{translate('Login:')}</span>
            <input
              ref={userField}
              type="text"
              value={user}
              placeholder={translate('user name')}
              aria-label={translate('user name')}
              onInput={(e) => setUser((e.currentTarget as HTMLInputElement).value)}
            />
            <input
              type="password"
              value={password}
              placeholder={translate('password')}
              aria-label={translate('password')}
              onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
        )}
      </div>
    </Dialog>
  );
}

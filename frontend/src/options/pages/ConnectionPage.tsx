import { Fragment } from 'preact';
import { Checkbox, NumberInput, PrefsRow, PrefsSection } from '../../components/controls';
import { translate } from '../../i18n/i18n';
import { Select, SwitchRow, TextField } from '../fields';
import type { EditProps, ProxyServer, ProxySettings, SocksServer } from '../model';

type ServerKey = 'http' | 'https' | 'ftp' | 'socks';
const SERVERS: [ServerKey, string][] = [
  ['http', 'HTTP'],
  ['https', 'HTTPS'],
  ['ftp', 'FTP'],
  ['socks', 'SOCKS'],
];

export function ConnectionPage({ s, set }: EditProps) {
  const p = s.proxy;
  const setProxy = (change: Partial<ProxySettings>) => set('proxy', { ...p, ...change });
  const setServer = (key: ServerKey, change: Partial<SocksServer>) => {
    const server = p[key];
    if (server) setProxy({ [key]: { ...server, ...change } });
  };
  const tick = (key: ServerKey, on: boolean) => {
    if (!on) return setProxy({ [key]: null });
    const fresh: ProxyServer = { host: '', port: 8080, user: '', password: '' };
    setProxy({ [key]: key === 'socks' ? { ...fresh, port: 1080, version: 5, remoteDns: true } : fresh });
  };
  return (
    <>
      <PrefsSection title={translate('Proxy')}>
        <PrefsRow label={translate('Proxy')}>
          <Select
            label={translate('Proxy')}
            value={p.mode}
            options={[
              ['system', translate('Use the system settings')],
              ['none', translate('No proxy')],
              ['manual', translate('Manual')],
              ['pac', translate('Automatic configuration script (PAC)')],
            ]}
            onChange={(v) => setProxy({ mode: v })}
          />
        </PrefsRow>
        {p.mode === 'pac' && (
          <PrefsRow label={translate('PAC address')} stacked>
            <TextField
              label={translate('PAC address')}
              value={p.pacUrl}
              placeholder="http://proxy.example.com/proxy.pac"
              onChange={(v) => setProxy({ pacUrl: v })}
            />
          </PrefsRow>
        )}
        {p.mode !== 'none' && (
          <PrefsRow label={translate("Don't use a proxy for")} stacked>
            <TextField
              label={translate("Don't use a proxy for")}
              value={p.bypass}
              placeholder="localhost, *.local"
              onChange={(v) => setProxy({ bypass: v })}
            />
          </PrefsRow>
        )}
      </PrefsSection>
      {p.mode === 'manual' && (
        <PrefsSection
          title={translate('Manual proxy servers')}
          footer={translate('Passwords are never shown; type a new one to change it.')}
        >
          <div class="opt-pad">
            <div class="opt-proxy-grid">
              <span class="opt-head">{translate('Protocol')}</span>
              <span class="opt-head">{translate('Host')}</span>
              <span class="opt-head">{translate('Port')}</span>
              <span class="opt-head">{translate('User')}</span>
              <span class="opt-head">{translate('Password')}</span>
              {SERVERS.map(([key, label]) => {
                const server = p[key];
                const off = !server;
                return (
                  <Fragment key={key}>
                    <Checkbox label={label} checked={!off} onChange={(v) => tick(key, v)} />
                    <TextField
                      label={`${label} ${translate('Host')}`}
                      placeholder={translate('host')}
                      value={server?.host ?? ''}
                      disabled={off}
                      onChange={(v) => setServer(key, { host: v })}
                    />
                    <span class="opt-port">
                      <NumberInput
                        value={server?.port ?? (key === 'socks' ? 1080 : 8080)}
                        min={1}
                        max={65535}
                        width={66}
                        disabled={off}
                        onChange={(v) => setServer(key, { port: v })}
                      />
                    </span>
                    <TextField
                      label={`${label} ${translate('User')}`}
                      placeholder={translate('user')}
                      value={server?.user ?? ''}
                      disabled={off}
                      onChange={(v) => setServer(key, { user: v })}
                    />
                    <TextField
                      password
                      label={`${label} ${translate('Password')}`}
                      placeholder="••••"
                      value={server?.password ?? ''}
                      disabled={off}
                      onChange={(v) => setServer(key, { password: v })}
                    />
                  </Fragment>
                );
              })}
            </div>
          </div>
          <PrefsRow label={translate('SOCKS version')} disabled={!p.socks}>
            <Select
              label={translate('SOCKS version')}
              value={p.socks?.version ?? 5}
              disabled={!p.socks}
              options={[
                [4, '4'],
                [5, '5'],
              ]}
              onChange={(v) => setServer('socks', { version: v })}
            />
          </PrefsRow>
          <SwitchRow
            label={translate('Resolve host names through the proxy')}
            on={p.socks?.remoteDns ?? true}
            disabled={!p.socks}
            onChange={(v) => setServer('socks', { remoteDns: v })}
          />
        </PrefsSection>
      )}
    </>
  );
}

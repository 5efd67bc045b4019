import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Banner, Checkbox, inlineMarkup, NumberInput, PathInput, PrefsRow, PrefsSection, PrefsUnit, Spinner } from '../components/controls';
import { BrowserLogo, Glyph, Icon } from '../components/icons';
import { openExternal } from '../components/window';
import { translate } from '../i18n/i18n';
import { bootInfo, invoke } from '../shell/bridge';
import { callCommand, useEvent } from '../shell/page';
import { isMac } from '../shell/platform';
import { Select, SwitchRow, TextField } from './fields';
import { ANTIVIRUS_PRESETS, cardState, matchingPreset, timeId, type CardState, type IntegrationStatus, type ProxyServer, type ProxySettings, type SocksServer, type Sounds } from './model';
import type { EditProps } from './OptionsDialog';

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
            <TextField label={translate('PAC address')} value={p.pacUrl} placeholder="http://proxy.example.com/proxy.pac" onChange={(v) => setProxy({ pacUrl: v })} />
          </PrefsRow>
        )}
        {p.mode !== 'none' && (
          <PrefsRow label={translate("Don't use a proxy for")} stacked>
            <TextField label={translate("Don't use a proxy for")} value={p.bypass} placeholder="localhost, *.local" onChange={(v) => setProxy({ bypass: v })} />
          </PrefsRow>
        )}
      </PrefsSection>
      {p.mode === 'manual' && (
        <PrefsSection title={translate('Manual proxy servers')} footer={translate('Passwords are never shown; type a new one to change it.')}>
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
                    <TextField label={`${label} ${translate('Host')}`} placeholder={translate('host')} value={server?.host ?? ''} disabled={off} onChange={(v) => setServer(key, { host: v })} />
                    <span class="opt-port">
                      <NumberInput value={server?.port ?? (key === 'socks' ? 1080 : 8080)} min={1} max={65535} width={66} disabled={off} onChange={(v) => setServer(key, { port: v })} />
                    </span>
                    <TextField label={`${label} ${translate('User')}`} placeholder={translate('user')} value={server?.user ?? ''} disabled={off} onChange={(v) => setServer(key, { user: v })} />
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
          <SwitchRow label={translate('Resolve host names through the proxy')} on={p.socks?.remoteDns ?? true} disabled={!p.socks} onChange={(v) => setServer('socks', { remoteDns: v })} />
        </PrefsSection>
      )}
    </>
  );
}

export function SpeedPage({ s, set }: EditProps) {
  const q = s.quota;
  return (
    <>
      <PrefsSection title={translate('Speed limiter')} footer={translate('You can also switch the limiter on and off from the status bar or the tray menu.')}>
        <SwitchRow label={translate('Limit the total download speed')} on={s.speedLimitEnabled} onChange={(v) => set('speedLimitEnabled', v)} />
        <PrefsRow label={translate('Speed limit')} disabled={!s.speedLimitEnabled}>
          <PrefsUnit value={<NumberInput value={s.speedLimit} min={1} max={10000000} width={96} disabled={!s.speedLimitEnabled} onChange={(v) => set('speedLimit', v)} />} unit={translate('KB/s')} />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection
        title={translate('Data quota')}
        footer={translate('When the quota is used up, queues start no new downloads until the period ends. Useful on metered connections.')}
      >
        <SwitchRow label={translate('Limit how much Jorv downloads')} on={q.enabled} onChange={(v) => set('quota', { ...q, enabled: v })} />
        <PrefsRow label={translate('At most')} disabled={!q.enabled}>
          <PrefsUnit value={<NumberInput value={q.mb} min={1} max={10000000} width={96} disabled={!q.enabled} onChange={(v) => set('quota', { ...q, mb: v })} />} unit={translate('MB')} />
        </PrefsRow>
        <PrefsRow label={translate('Every')} disabled={!q.enabled}>
          <PrefsUnit value={<NumberInput value={q.hours} min={1} max={720} width={66} disabled={!q.enabled} onChange={(v) => set('quota', { ...q, hours: v })} />} unit={translate('hours')} />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

export function LoginsPage({ s, set }: EditProps) {
  const logins = s.siteLogins;
  const change = (i: number, c: Partial<(typeof logins)[number]>) => set('siteLogins', logins.map((l, j) => (j === i ? { ...l, ...c } : l)));
  return (
    <PrefsSection
      title={translate('Saved logins')}
      footer={
        <>
          {translate('Jorv sends these logins to matching addresses that ask for a user name and password.')}{' '}
          {translate('Patterns match the full address, e.g. ')}
          <code>*.example.com/members/*</code>.
        </>
      }
    >
      <div class="opt-pad">
        {logins.length === 0 ? (
          <p class="dim opt-none">{translate('No saved logins.')}</p>
        ) : (
          <div class="opt-logins-grid">
            <span class="opt-head">{translate('Address pattern')}</span>
            <span class="opt-head">{translate('User')}</span>
            <span class="opt-head">{translate('Password')}</span>
            <span />
            {logins.map((l, i) => (
              <Fragment key={l.id}>
                <TextField label={translate('Address pattern')} value={l.pattern} onChange={(v) => change(i, { pattern: v })} />
                <TextField label={translate('User')} value={l.user} onChange={(v) => change(i, { user: v })} />
                <TextField password label={translate('Password')} placeholder={translate('(unchanged)')} value={l.password} onChange={(v) => change(i, { password: v })} />
                <button
                 
                  type="button"
                  class="btn small"
                  title={translate('Remove')}
                  aria-label={translate('Remove')}
                  onClick={() => set('siteLogins', logins.filter((_, j) => j !== i))}
                >
                  −
                </button>
              </Fragment>
            ))}
          </div>
        )}
        <div class="opt-addremove">
          <button
            type="button"
            class="btn small"
            title={translate('Add login')}
            aria-label={translate('Add login')}
            onClick={() => set('siteLogins', [...logins, { id: timeId('l'), pattern: '*.example.com/*', user: '', password: '' }])}
          >
            +
          </button>
        </div>
      </div>
    </PrefsSection>
  );
}

type SoundEvent = 'complete' | 'failed' | 'queueStart' | 'queueStop';
const SOUND_EVENTS: SoundEvent[] = ['complete', 'failed', 'queueStart', 'queueStop'];
// What the Linux sound players read (pw-play, paplay): no M4A.
const SOUND_TYPES = ['wav', 'aiff', 'aif', 'ogg', 'oga', 'flac', 'mp3'];

export function SoundsPage({ s, set }: EditProps) {
  const snd = s.sounds;
  const setSound = (change: Partial<Sounds>) => set('sounds', { ...snd, ...change });
  const labels: Record<SoundEvent, string> = {
    complete: translate('A download finishes'),
    failed: translate('A download fails'),
    queueStart: translate('A queue starts'),
    queueStop: translate('A queue finishes or stops'),
  };
  return (
    <>
      <PrefsSection>
        <SwitchRow label={translate('Play sounds')} on={snd.enabled} onChange={(v) => setSound({ enabled: v })} />
      </PrefsSection>
      <PrefsSection title={translate('Play a sound when')} footer={translate('WAV, AIFF, OGG, FLAC or MP3. Leave empty for the system sound.')}>
        {SOUND_EVENTS.map((event) => {
          const fileKey = `${event}File` as const;
          const file = snd[fileKey];
          const fileOff = !snd.enabled || !snd[event];
          return (
            <PrefsRow key={event} label={labels[event]} disabled={!snd.enabled}>
              <div class="opt-sound">
                <PathInput
                  file
                  label={labels[event]}
                  value={file}
                  disabled={fileOff}
                  placeholder={translate('System sound')}
                  title={translate('Choose a sound file')}
                  filters={[{ name: translate('Sounds'), extensions: SOUND_TYPES }]}
                  onChange={(v) => setSound({ [fileKey]: v })}
                />
                {file !== '' && (
                  <button type="button" class="btn small" disabled={fileOff} title={translate('Use the system sound')} aria-label={translate('Use the system sound')} onClick={() => setSound({ [fileKey]: '' })}>
                    <Glyph name="close" size={12} />
                  </button>
                )}
                <button
                  type="button"
                  class="btn small"
                  title={translate('Play it now')}
                  aria-label={translate('Play it now')}
                  onClick={() => void callCommand(invoke('play_sound', { kind: event, file }), translate('Could not play the sound'))}
                >
                  <Glyph name="play" size={12} />
                </button>
                <SwitchOnly label={labels[event]} on={snd[event]} disabled={!snd.enabled} onChange={(v) => setSound({ [event]: v })} />
              </div>
            </PrefsRow>
          );
        })}
      </PrefsSection>
    </>
  );
}

function SwitchOnly(props: { label: string; on: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  return (
    <button type="button" role="switch" aria-checked={props.on} aria-label={props.label} disabled={props.disabled} class={`switch${props.on ? ' on' : ''}`} onClick={() => props.onChange(!props.on)}>
      <span class="switch-knob" />
    </button>
  );
}

function presetsHere() {
  if (isMac()) return ANTIVIRUS_PRESETS.mac;
  return /win/i.test(bootInfo().platform) ? ANTIVIRUS_PRESETS.windows : ANTIVIRUS_PRESETS.linux;
}

export function AntivirusPage({ s, set }: EditProps) {
  const av = s.antivirus;
  const off = !av.enabled;
  const presets = presetsHere();
  const chosen = matchingPreset(presets, av.program, av.args);
  return (
    <>
      <PrefsSection>
        <SwitchRow label={translate('Scan every downloaded file with an antivirus program')} on={av.enabled} onChange={(v) => set('antivirus', { ...av, enabled: v })} />
      </PrefsSection>
      <PrefsSection title={translate('Scanner')}>
        <PrefsRow label={translate('Preset')} disabled={off}>
          <Select
            label={translate('Preset')}
            value={chosen}
            disabled={off}
            options={[['', translate('Custom')], ...presets.map((p) => [p.id, p.label] as const)]}
            onChange={(id) => {
              const p = presets.find((x) => x.id === id);
              if (p) set('antivirus', { ...av, program: p.program, args: p.args });
            }}
          />
        </PrefsRow>
        <PrefsRow label={translate('Program')} stacked disabled={off}>
          <PathInput file label={translate('Program')} value={av.program} disabled={off} title={translate('Choose the scanner program')} onChange={(v) => set('antivirus', { ...av, program: v })} />
        </PrefsRow>
        <PrefsRow
          label={translate('Arguments')}
          stacked
          disabled={off}
          hint={inlineMarkup(translate('Use `[File]` where the path of the downloaded file goes. `%ProgramFiles%`-style variables in the program path are expanded on Windows.'))}
        >
          <TextField label={translate('Arguments')} value={av.args} disabled={off} onChange={(v) => set('antivirus', { ...av, args: v })} />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

const STORES = {
  chrome: 'https://chromewebstore.google.com/search/Jorv',
  firefox: 'https://addons.mozilla.org/firefox/search/?q=Jorv',
};

const STATE_TEXT: Record<CardState, () => string> = {
  Connected: () => translate('Connected'),
  Added: () => translate('Added'),
  'Turned off': () => translate('Turned off'),
  'Not added': () => translate('Not added'),
};

export function BrowserPage() {
  const [status, setStatus] = useState<IntegrationStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ask = async () => {
    setError(null);
    try {
      setStatus(await invoke<IntegrationStatus>('integration_status'));
    } catch (failure) {
      setError(translate('{what}: {error}', { what: translate('Could not read the integration status'), error: typeof failure === 'string' ? failure : String(failure) }));
    }
  };
  useEffect(() => {
    void ask();
  }, []);
  useEvent<IntegrationStatus>('integration-changed', (st) => st && typeof st === 'object' && setStatus(st));

  if (error)
    return (
      <div class="opt-load-error">
        <p class="err selectable">{error}</p>
        <button type="button" class="btn" onClick={() => void ask()}>
          {translate('Retry')}
        </button>
      </div>
    );
  if (!status)
    return (
      <div class="opt-loading">
        <Spinner size={22} />
      </div>
    );

  const add = async (card: 'chrome' | 'firefox') => {
    await openExternal(STORES[card]).catch(() => {});
    const answer = await callCommand(invoke<IntegrationStatus>('install_integration'), translate('Install failed'));
    if (answer) setStatus(answer);
  };
  const cards = [
    { id: 'chrome' as const, name: 'Chrome', source: translate('Chrome Web Store'), also: translate('Also Edge, Brave, Opera, Vivaldi and Arc'), addLabel: translate('Add to Chrome') },
    { id: 'firefox' as const, name: 'Firefox', source: translate('Firefox Add-ons'), also: '', addLabel: translate('Add to Firefox') },
  ];
  return (
    <>
      {!status.hostExists && <Banner level="error">{translate('The helper program ({path}) is missing. Reinstall Jorv.', { path: status.hostPath })}</Banner>}
      <PrefsSection title={translate('Browser extension')}>
        <div class="opt-cards">
          {cards.map((c) => {
            const state = cardState(status, c.id);
            const done = state === 'Connected' || state === 'Added';
            return (
              <div class="opt-card" key={c.id}>
                <BrowserLogo browser={c.id} size={36} />
                <div class="opt-card-text">
                  <strong>{c.name}</strong>
                  <span class="dim">{c.also ? `${c.source} · ${c.also}` : c.source}</span>
                  <span class={`opt-state opt-state-${state.replace(' ', '-').toLowerCase()}`}>{STATE_TEXT[state]()}</span>
                </div>
                {done ? (
                  <button type="button" class="btn" onClick={() => void add(c.id)}>
                    {c.source} <Icon name="external" size={14} />
                  </button>
                ) : (
                  <button type="button" class="btn primary" onClick={() => void add(c.id)}>
                    {c.addLabel}
                  </button>
                )}
              </div>
            );
          })}
        </div>
      </PrefsSection>
      {isMac() && <p class="dim">{translate("Safari's extension comes with Jorv. Turn it on in Safari › Settings › Extensions.")}</p>}
    </>
  );
}

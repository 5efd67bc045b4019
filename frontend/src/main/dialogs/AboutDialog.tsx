import { useEffect, useState } from 'preact/hooks';
import { Dialog, type DialogViewProps } from '../../components/dialog';
import { Icon } from '../../components/icons';
import { openExternal } from '../../components/window';
import { formatVersion } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import * as A from '../actions';
import { SITE } from '../site';

export function AboutDialog({ top, close }: DialogViewProps) {
  const [version, setVersion] = useState<string | null>(null);
  const [check, setCheck] = useState<'idle' | 'busy' | 'none' | 'failed'>('idle');
  useEffect(() => {
    invoke('app_info').then(
      (info) => setVersion(info?.version ?? ''),
      () => setVersion(''),
    );
  }, []);
  const checkNow = async () => {
    setCheck('busy');
    try {
      let info = await invoke('pending_update');
      if (!info) info = await invoke('check_for_update');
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
        <div class="dim">
          {version ? translate('Version {version}', { version: formatVersion(version) }) : '\u00a0'}
        </div>
        <button type="button" class="btn" disabled={check === 'busy'} onClick={checkNow}>
          {check === 'busy' ? translate('Checking for updates…') : translate('Check for Updates…')}
        </button>
        {check === 'none' && <div class="ok">{translate("You're up to date")}</div>}
        {check === 'failed' && <div class="err">{translate('Could not check for updates.')}</div>}
        <div class="about-links">
          {links.map(([label, path]) => (
            <a
              key={path}
              href="#"
              title={SITE}
              onClick={(e) => (e.preventDefault(), void openExternal(SITE + path).catch(() => {}))}
            >
              {label}
            </a>
          ))}
        </div>
      </div>
    </Dialog>
  );
}

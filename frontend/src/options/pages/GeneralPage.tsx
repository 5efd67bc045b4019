import { useEffect, useState } from 'preact/hooks';
import { PrefsRow, PrefsSection } from '../../components/controls';
import { openExternal } from '../../components/window';
import { LANGUAGES, translate } from '../../i18n/i18n';
import { bootInfo } from '../../shell/bridge';
import { isMac } from '../../shell/platform';
import { sendsStats } from '../../shell/stats';
import { Select, SwitchRow } from '../fields';
import type { EditProps } from '../model';

/** The maker's pages; only ever handed to the system's browser. */
const SITE = 'https://jorv.app';

function osName(): string {
  if (isMac()) return 'macOS';
  return /win/i.test(bootInfo().platform) ? 'Windows' : 'Linux';
}

export function GeneralPage({ s, set }: EditProps) {
  // In a run that sends no report the switch would promise one; the setting itself stays as stored.
  const [sends, setSends] = useState(false);
  useEffect(() => {
    let gone = false;
    void sendsStats().then((yes) => gone || setSends(yes));
    return () => {
      gone = true;
    };
  }, []);
  const sw = (
    label: string,
    key:
      | 'startMinimized'
      | 'checkForUpdates'
      | 'monitorClipboard'
      | 'keepAwake'
      | 'notifications'
      | 'showFileInfoDialog'
      | 'showProgressDialog'
      | 'showCompleteDialog'
      | 'confirmDelete',
  ) => <SwitchRow label={label} on={s[key]} onChange={(v) => set(key, v)} />;
  return (
    <>
      <PrefsSection title={translate('Startup')}>
        {sw(translate('Start minimized to the tray'), 'startMinimized')}
        {sw(translate('Check for updates automatically'), 'checkForUpdates')}
      </PrefsSection>
      <PrefsSection title={translate('Monitoring')}>
        {sw(translate('Grab download links copied to the clipboard'), 'monitorClipboard')}
        {sw(translate('Keep the computer awake while downloading'), 'keepAwake')}
        {sw(translate('Show system notifications'), 'notifications')}
      </PrefsSection>
      <PrefsSection title={translate('Dialogs')}>
        {sw(translate('Show "Download File Info" before a download starts'), 'showFileInfoDialog')}
        {sw(translate('Show the progress window when a download starts'), 'showProgressDialog')}
        {sw(translate('Show "Download complete" when a download finishes'), 'showCompleteDialog')}
        {sw(translate('Ask before deleting downloads'), 'confirmDelete')}
        <PrefsRow
          label={translate('Double-click on a finished download')}
          hint={translate('Unfinished downloads always open their progress window.')}
        >
          <Select
            label={translate('Double-click on a finished download')}
            value={s.doubleClickAction}
            options={[
              ['open', translate('Opens the file')],
              ['properties', translate('Shows its properties')],
            ]}
            onChange={(v) => set('doubleClickAction', v)}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={translate('Language')}>
        <PrefsRow label={translate('Language')}>
          <Select
            label={translate('Language')}
            value={s.language}
            options={[['system', translate('Same as the system')], ...LANGUAGES.map((l) => [l.code, l.name] as const)]}
            onChange={(v) => set('language', v)}
          />
        </PrefsRow>
      </PrefsSection>
      {sends && (
        <PrefsSection title={translate('Privacy')}>
          <SwitchRow
            label={translate('Send anonymous usage statistics')}
            hint={
              <>
                {translate(
                  'Sends the version of Jorv and {os}, how many downloads finished or failed and why, and anonymous crash reports. Never addresses or file names.',
                  { os: osName() },
                )}{' '}
                <button type="button" class="link" onClick={() => void openExternal(`${SITE}/privacy`).catch(() => {})}>
                  {translate("What's sent")}
                </button>
              </>
            }
            on={s.usageStats}
            onChange={(v) => {
              set('usageStats', v);
              set('ui', { ...s.ui, statsPrompt: v ? 'on' : 'off' });
            }}
          />
        </PrefsSection>
      )}
    </>
  );
}

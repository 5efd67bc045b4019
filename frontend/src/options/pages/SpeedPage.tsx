import { NumberInput, PrefsRow, PrefsSection, PrefsUnit } from '../../components/controls';
import { translate } from '../../i18n/i18n';
import { SwitchRow } from '../fields';
import type { EditProps } from '../model';

export function SpeedPage({ s, set }: EditProps) {
  const q = s.quota;
  return (
    <>
      <PrefsSection
        title={translate('Speed limiter')}
        footer={translate('You can also switch the limiter on and off from the status bar or the tray menu.')}
      >
        <SwitchRow
          label={translate('Limit the total download speed')}
          on={s.speedLimitEnabled}
          onChange={(v) => set('speedLimitEnabled', v)}
        />
        <PrefsRow label={translate('Speed limit')} disabled={!s.speedLimitEnabled}>
          <PrefsUnit
            value={
              <NumberInput
                value={s.speedLimit}
                min={1}
                max={10000000}
                width={96}
                disabled={!s.speedLimitEnabled}
                onChange={(v) => set('speedLimit', v)}
              />
            }
            unit={translate('KB/s')}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection
        title={translate('Data quota')}
        footer={translate(
          'When the quota is used up, queues start no new downloads until the period ends. Useful on metered connections.',
        )}
      >
        <SwitchRow
          label={translate('Limit how much Jorv downloads')}
          on={q.enabled}
          onChange={(v) => set('quota', { ...q, enabled: v })}
        />
        <PrefsRow label={translate('At most')} disabled={!q.enabled}>
          <PrefsUnit
            value={
              <NumberInput
                value={q.mb}
                min={1}
                max={10000000}
                width={96}
                disabled={!q.enabled}
                onChange={(v) => set('quota', { ...q, mb: v })}
              />
            }
            unit={translate('MB')}
          />
        </PrefsRow>
        <PrefsRow label={translate('Every')} disabled={!q.enabled}>
          <PrefsUnit
            value={
              <NumberInput
                value={q.hours}
                min={1}
                max={720}
                width={66}
                disabled={!q.enabled}
                onChange={(v) => set('quota', { ...q, hours: v })}
              />
            }
            unit={translate('hours')}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

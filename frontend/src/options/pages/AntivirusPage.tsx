import { inlineMarkup, PathInput, PrefsRow, PrefsSection } from '../../components/controls';
import { translate } from '../../i18n/i18n';
import { bootInfo } from '../../shell/bridge';
import { isMac } from '../../shell/platform';
import { Select, SwitchRow, TextField } from '../fields';
import { ANTIVIRUS_PRESETS, matchingPreset, type EditProps } from '../model';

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
        <SwitchRow
          label={translate('Scan every downloaded file with an antivirus program')}
          on={av.enabled}
          onChange={(v) => set('antivirus', { ...av, enabled: v })}
        />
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
          <PathInput
            file
            label={translate('Program')}
            value={av.program}
            disabled={off}
            title={translate('Choose the scanner program')}
            onChange={(v) => set('antivirus', { ...av, program: v })}
          />
        </PrefsRow>
        <PrefsRow
          label={translate('Arguments')}
          stacked
          disabled={off}
          hint={inlineMarkup(
            translate(
              'Use `[File]` where the path of the downloaded file goes. `%ProgramFiles%`-style variables in the program path are expanded on Windows.',
            ),
          )}
        >
          <TextField
            label={translate('Arguments')}
            value={av.args}
            disabled={off}
            onChange={(v) => set('antivirus', { ...av, args: v })}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

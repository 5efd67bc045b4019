import { DEFAULT_CAPTURE_TYPES, NumberInput, PrefsRow, PrefsSection, PrefsUnit } from '../../components/controls';
import { translate } from '../../i18n/i18n';
import { ListField, Select, SwitchRow } from '../fields';
import { extensionEntry, LINES, type EditProps } from '../model';

export function FileTypesPage({ s, set }: EditProps) {
  return (
    <>
      <PrefsSection title={translate('Browser downloads')}>
        <SwitchRow
          label={translate('Take over downloads from the browser')}
          on={s.captureEnabled}
          onChange={(v) => set('captureEnabled', v)}
        />
        <PrefsRow
          label={translate('Skip Jorv while holding')}
          hint={translate('The browser downloads the file itself.')}
        >
          <Select
            label={translate('Skip Jorv while holding')}
            value={s.skipKey}
            options={[
              ['alt', translate('Alt / Option')],
              ['ctrl', translate('Ctrl')],
              ['shift', translate('Shift')],
              ['none', translate('(none)')],
            ]}
            onChange={(v) => set('skipKey', v)}
          />
        </PrefsRow>
        <PrefsRow label={translate('Force Jorv with')} hint={translate('Jorv takes the download whatever its type.')}>
          <Select
            label={translate('Force Jorv with')}
            value={s.forceKey}
            options={[
              ['ctrl+alt', translate('Ctrl+Alt')],
              ['insert', translate('Insert')],
              ['none', translate('(none)')],
            ]}
            onChange={(v) => set('forceKey', v)}
          />
        </PrefsRow>
        <PrefsRow label={translate('Ignore files smaller than')}>
          <PrefsUnit
            value={
              <NumberInput
                value={s.captureMinSizeKb}
                min={0}
                max={10000000}
                width={84}
                onChange={(v) => set('captureMinSizeKb', v)}
              />
            }
            unit={translate('KB')}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection
        title={translate('Jorv takes over downloads of these file types')}
        footer={
          <>
            {translate('Extensions without dots, separated by spaces.')}{' '}
            <button type="button" class="link" onClick={() => set('captureExtensions', [...DEFAULT_CAPTURE_TYPES])}>
              {translate('Restore the default list')}
            </button>
          </>
        }
      >
        <div class="opt-pad">
          <ListField
            label={translate('Jorv takes over downloads of these file types')}
            rows={4}
            value={s.captureExtensions}
            entry={extensionEntry}
            onChange={(v) => set('captureExtensions', v)}
          />
        </div>
      </PrefsSection>
      <PrefsSection
        title={translate('Never take over downloads from these sites')}
        footer={translate('One site per line. Wildcards (*) are allowed.')}
      >
        <div class="opt-pad">
          <ListField
            label={translate('Never take over downloads from these sites')}
            rows={3}
            split={LINES}
            separator={'\n'}
            value={s.excludedSites}
            placeholder={'*.example.com\nvideos.example.org/*'}
            onChange={(v) => set('excludedSites', v)}
          />
        </div>
      </PrefsSection>
      <PrefsSection title={translate('Video download button')}>
        <SwitchRow
          label={translate('Show a download button over videos')}
          on={s.showVideoButton}
          onChange={(v) => set('showVideoButton', v)}
        />
        <PrefsRow label={translate('Only for videos larger than')} disabled={!s.showVideoButton}>
          <PrefsUnit
            value={
              <NumberInput
                value={s.mediaMinSizeKb}
                min={0}
                max={10000000}
                width={84}
                disabled={!s.showVideoButton}
                onChange={(v) => set('mediaMinSizeKb', v)}
              />
            }
            unit={translate('KB')}
          />
        </PrefsRow>
        <PrefsRow label={translate('No video button on these sites')} stacked>
          <ListField
            label={translate('No video button on these sites')}
            rows={2}
            split={LINES}
            separator={'\n'}
            value={s.videoButtonExcludedSites}
            placeholder="*.example.com"
            onChange={(v) => set('videoButtonExcludedSites', v)}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

import { PathInput, PrefsRow, PrefsSection } from '../../components/controls';
import { Glyph } from '../../components/icons';
import { translate } from '../../i18n/i18n';
import { invoke } from '../../shell/bridge';
import { callCommand } from '../../shell/page';
import { SwitchRow } from '../fields';
import type { EditProps, Sounds } from '../model';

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
      <PrefsSection
        title={translate('Play a sound when')}
        footer={translate('WAV, AIFF, OGG, FLAC or MP3. Leave empty for the system sound.')}
      >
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
                  <button
                    type="button"
                    class="btn small"
                    disabled={fileOff}
                    title={translate('Use the system sound')}
                    aria-label={translate('Use the system sound')}
                    onClick={() => setSound({ [fileKey]: '' })}
                  >
                    <Glyph name="close" size={12} />
                  </button>
                )}
                <button
                  type="button"
                  class="btn small"
                  title={translate('Play it now')}
                  aria-label={translate('Play it now')}
                  onClick={() =>
                    void callCommand(invoke('play_sound', { kind: event, file }), translate('Could not play the sound'))
                  }
                >
                  <Glyph name="play" size={12} />
                </button>
                <SwitchOnly
                  label={labels[event]}
                  on={snd[event]}
                  disabled={!snd.enabled}
                  onChange={(v) => setSound({ [event]: v })}
                />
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
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      class={`switch${props.on ? ' on' : ''}`}
      onClick={() => props.onChange(!props.on)}
    >
      <span class="switch-knob" />
    </button>
  );
}

// Audio and subtitle choice by hand: the remux it asks for, the preference it stores, the message it shows.
import { useCallback, useRef } from 'preact/hooks';
import { currentLanguage, translate } from '../i18n/i18n';
import type { ProbeStream } from '../shell/contract.gen';
import { patchUi, readUi } from '../shell/page';
import { chosenAudio } from './remux';
import { labelTrack, normaliseLanguage, subtitleByPreference } from './tracks';
import type { PipelineState } from './usePipeline';

export function useTracks(pipeline: PipelineState, flash: (text: string) => void) {
  const { probe, choice, remuxing, choose } = pipeline;
  const lastSubtitle = useRef<number | null>(null);
  const audio = choice.audio ?? (probe ? chosenAudio(probe) : null);

  const pickAudio = useCallback(
    (t: ProbeStream) => {
      choose({ audio: t, subtitle: choice.subtitle }, true);
      patchUi({ playerAudioLanguage: normaliseLanguage(t.language) });
      const name = labelTrack(t, currentLanguage()).name ?? t.codec.toUpperCase();
      flash(translate('Audio: {name}', { name }));
    },
    [choose, choice.subtitle, flash],
  );

  const pickSubtitle = useCallback(
    (t: ProbeStream | null) => {
      if (!t) {
        choose({ audio: choice.audio, subtitle: null }, false);
        patchUi({ playerSubtitle: { language: null, sdh: false } });
        flash(translate('Subtitles: Off'));
        return;
      }
      lastSubtitle.current = t.index;
      // Subtitles come only from a remux run, which writes every text subtitle: one already running serves.
      choose({ audio: choice.audio, subtitle: t.index }, !remuxing);
      const label = labelTrack(t, currentLanguage());
      patchUi({ playerSubtitle: { language: label.language, sdh: label.sdh } });
      flash(translate('Subtitles: {name}', { name: label.name ?? translate('On') }));
    },
    [choose, choice.audio, remuxing, flash],
  );

  /** Off, or on with the last one chosen, else the preferred one, else the first text subtitle. */
  const toggleSubtitles = useCallback(() => {
    if (!probe) return;
    if (choice.subtitle != null) return pickSubtitle(null);
    const text = probe.subtitles.filter((s) => s.text);
    const preference = readUi('playerSubtitle', null);
    const next =
      text.find((s) => s.index === lastSubtitle.current) ??
      subtitleByPreference(probe.subtitles, normaliseLanguage(audio?.language), preference) ??
      text[0];
    if (next) pickSubtitle(next);
  }, [probe, choice.subtitle, audio, pickSubtitle]);

  const nextAudio = useCallback(() => {
    const list = probe?.audio ?? [];
    if (list.length < 2) return;
    const at = list.findIndex((t) => t.index === audio?.index);
    pickAudio(list[(at + 1) % list.length]);
  }, [probe, audio, pickAudio]);

  return { audio, pickAudio, pickSubtitle, toggleSubtitles, nextAudio };
}

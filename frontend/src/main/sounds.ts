// The page's own short sounds, drawn with Web Audio so nothing is loaded from outside.
const TONES: Record<string, number[]> = {
  complete: [660, 880],
  failed: [440, 330],
  added: [740],
  queueDone: [523, 659, 784],
};

/** Whether the settings let a sound of this kind play: all do without a `sounds` record. */
export function soundAllowed(kind: string, sounds: Record<string, unknown> | undefined | null): boolean {
  if (!sounds || typeof sounds !== 'object') return true;
  return sounds.enabled === true && sounds[kind] !== false;
}

let context: AudioContext | null = null;

export function playSound(kind: string, sounds: Record<string, unknown> | undefined | null) {
  if (!soundAllowed(kind, sounds)) return;
  try {
    context ??= new AudioContext();
    const notes = TONES[kind] ?? [600];
    let at = context.currentTime;
    for (const hz of notes) {
      const osc = context.createOscillator();
      const gain = context.createGain();
      osc.frequency.value = hz;
      gain.gain.setValueAtTime(0.0001, at);
      gain.gain.exponentialRampToValueAtTime(0.15, at + 0.01);
      gain.gain.exponentialRampToValueAtTime(0.0001, at + 0.16);
      osc.connect(gain).connect(context.destination);
      osc.start(at);
      osc.stop(at + 0.17);
      at += 0.12;
    }
  } catch (err) {
    console.warn('cannot play a sound', err);
  }
}

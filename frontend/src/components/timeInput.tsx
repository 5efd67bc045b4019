import { TypedField } from './typedField';

/** A time of day as "HH:MM" from what was typed: "0445", "445", "4:45" and "04:45" are all 04:45; null if none. */
export function parseTime(typed: string): string | null {
  const m = /^\s*(\d{1,2}):?(\d{2})\s*$/.exec(typed);
  if (!m) return null;
  const [h, min] = [Number(m[1]), Number(m[2])];
  return h < 24 && min < 60 ? `${String(h).padStart(2, '0')}:${m[2]}` : null;
}

/** A time of day typed as digits ("HH:MM"). */
export function TimeInput(props: { value: string; onChange: (v: string) => void; label: string; disabled?: boolean }) {
  return <TypedField {...props} parse={parseTime} show={(v) => v} class="time" size={5} maxLength={5} />;
}

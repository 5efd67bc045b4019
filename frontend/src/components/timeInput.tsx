import { useEffect, useRef, useState } from 'preact/hooks';

/** A time of day as "HH:MM" from what was typed: "0445", "445", "4:45" and "04:45" are all 04:45; null if none. */
export function parseTime(typed: string): string | null {
  const m = /^\s*(\d{1,2}):?(\d{2})\s*$/.exec(typed);
  if (!m) return null;
  const [h, min] = [Number(m[1]), Number(m[2])];
  return h < 24 && min < 60 ? `${String(h).padStart(2, '0')}:${m[2]}` : null;
}

/**
 * A time of day typed as digits. The window's own time field takes no typed digits, so this is a text field:
 * each key that makes a whole time sets it, and leaving the field shows the time it holds (the one it had
 * before, when what was typed is no time).
 */
export function TimeInput(props: { value: string; onChange: (v: string) => void; label: string; disabled?: boolean }) {
  const [text, setText] = useState(props.value);
  const input = useRef<HTMLInputElement>(null);
  const before = useRef(props.value);
  useEffect(() => {
    if (document.activeElement !== input.current) setText(props.value);
  }, [props.value]);
  return (
    <input
      ref={input}
      class="time"
      type="text"
      inputMode="numeric"
      maxLength={5}
      size={5}
      aria-label={props.label}
      value={text}
      disabled={props.disabled}
      onInput={(e) => {
        const typed = (e.currentTarget as HTMLInputElement).value;
        setText(typed);
        const time = parseTime(typed);
        if (time && time !== props.value) props.onChange(time);
      }}
      onFocus={() => (before.current = props.value)}
      onBlur={() => {
        // What is left is no time: the field keeps the one it had before this edit, not one typed on the way.
        const time = parseTime(text) ?? before.current;
        if (time !== props.value) props.onChange(time);
        setText(time);
      }}
    />
  );
}

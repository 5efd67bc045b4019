import { useEffect, useRef, useState } from 'preact/hooks';

/**
 * A value typed as text where the window's own field takes no typed digits: each key that makes a whole value
 * sets it, and leaving the field shows the value it holds, the one it had before this edit when what is left
 * is none (not one made on the way there).
 */
export function TypedField<T>(props: {
  value: T;
  parse: (typed: string) => T | null;
  show: (value: T) => string;
  onChange: (v: T) => void;
  label: string;
  disabled?: boolean;
  class: string;
  size: number;
  maxLength: number;
}) {
  const [text, setText] = useState(props.show(props.value));
  const input = useRef<HTMLInputElement>(null);
  const before = useRef(props.value);
  useEffect(() => {
    if (document.activeElement !== input.current) setText(props.show(props.value));
  }, [props.value]);
  return (
    <input
      ref={input}
      class={props.class}
      type="text"
      inputMode="numeric"
      maxLength={props.maxLength}
      size={props.size}
      aria-label={props.label}
      value={text}
      disabled={props.disabled}
      onInput={(e) => {
        const typed = (e.currentTarget as HTMLInputElement).value;
        setText(typed);
        const value = props.parse(typed);
        if (value !== null && value !== props.value) props.onChange(value);
      }}
      onFocus={() => (before.current = props.value)}
      onBlur={() => {
        const value = props.parse(text) ?? before.current;
        if (value !== props.value) props.onChange(value);
        setText(props.show(value));
      }}
    />
  );
}

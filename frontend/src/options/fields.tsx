import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { PrefsRow, Switch } from '../components/controls';
import { parseList, sameList, WORDS } from './model';

/** A multi-line box for a list of texts: keeps what the user typed while it gives the same list. */
export function ListField(props: {
  value: string[];
  onChange: (v: string[]) => void;
  rows: number;
  split?: RegExp;
  separator?: string;
  entry?: (s: string) => string;
  placeholder?: string;
  label?: string;
  disabled?: boolean;
}) {
  const split = props.split ?? WORDS;
  const sep = props.separator ?? ' ';
  const [text, setText] = useState(() => props.value.join(sep));
  useEffect(() => {
    if (!sameList(parseList(text, split, props.entry), props.value)) setText(props.value.join(sep));
  }, [props.value]);
  return (
    <textarea
      class="opt-list"
      rows={props.rows}
      value={text}
      placeholder={props.placeholder}
      aria-label={props.label}
      disabled={props.disabled}
      spellcheck={false}
      onInput={(e) => {
        const typed = (e.currentTarget as HTMLTextAreaElement).value;
        setText(typed);
        const list = parseList(typed, split, props.entry);
        if (!sameList(list, props.value)) props.onChange(list);
      }}
    />
  );
}

export function Select<T extends string | number>(props: {
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (v: T) => void;
  label?: string;
  disabled?: boolean;
  title?: string;
}) {
  const numeric = typeof props.value === 'number';
  return (
    <select
      value={String(props.value)}
      aria-label={props.label}
      title={props.title}
      disabled={props.disabled}
      onChange={(e) => {
        const raw = (e.currentTarget as HTMLSelectElement).value;
        props.onChange((numeric ? Number(raw) : raw) as T);
      }}
    >
      {props.options.map(([v, label]) => (
        <option key={String(v)} value={String(v)}>
          {label}
        </option>
      ))}
    </select>
  );
}

/** A switch row whose switch carries the row's label, so the keyboard and screen readers find it by name. */
export function SwitchRow(props: {
  label: string;
  hint?: ComponentChildren;
  on: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <PrefsRow label={props.label} hint={props.hint} disabled={props.disabled}>
      <Switch on={props.on} onChange={props.onChange} disabled={props.disabled} label={props.label} />
    </PrefsRow>
  );
}

export function TextField(props: {
  value: string;
  onChange: (v: string) => void;
  label?: string;
  placeholder?: string;
  disabled?: boolean;
  password?: boolean;
  width?: number;
}) {
  return (
    <input
      type={props.password ? 'password' : 'text'}
      class="opt-text"
      value={props.value}
      aria-label={props.label}
      placeholder={props.placeholder}
      disabled={props.disabled}
      autocomplete={props.password ? 'new-password' : 'off'}
      spellcheck={false}
      style={props.width ? { width: `${props.width}px` } : undefined}
      onInput={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)}
    />
  );
}

export function AddRemove(props: {
  onAdd?: () => void;
  addTitle: string;
  onRemove?: () => void;
  removeTitle?: string;
  removeDisabled?: boolean;
}) {
  return (
    <div class="opt-addremove">
      {props.onAdd && (
        <button
          type="button"
          class="btn small"
          title={props.addTitle}
          aria-label={props.addTitle}
          onClick={props.onAdd}
        >
          +
        </button>
      )}
      {props.onRemove && (
        <button
          type="button"
          class="btn small"
          title={props.removeTitle}
          aria-label={props.removeTitle}
          disabled={props.removeDisabled}
          onClick={props.onRemove}
        >
          −
        </button>
      )}
    </div>
  );
}

import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { useStore, windowStore } from '../shell/page';
import { Glyph } from './icons';
import { chooseFile, chooseFolder, type FileFilter } from './window';

export { ProgressBar } from './progressBar';
export { parseTime, TimeInput } from './timeInput';
export { DateInput, formatDate, parseDate } from './dateInput';

const LEVEL_GLYPH = { info: 'info', warn: 'warn', error: 'error' } as const;
type Level = keyof typeof LEVEL_GLYPH;

export function ToastStack() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((toast) => (
        <div
          key={toast.id}
          class={`toast toast-${toast.level}`}
          onClick={() => windowStore.getState().dismissToast(toast.id)}
        >
          <Glyph name={LEVEL_GLYPH[toast.level]} />
          <span>{toast.message}</span>
        </div>
      ))}
    </div>
  );
}

export function Checkbox(props: {
  label: ComponentChildren;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label class={`check${props.disabled ? ' disabled' : ''}`}>
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

export function Radio<T>(props: {
  label: ComponentChildren;
  value: T;
  current: T;
  onChange: (v: T) => void;
  name?: string;
  disabled?: boolean;
}) {
  return (
    <label class={`radio${props.disabled ? ' disabled' : ''}`}>
      <input
        type="radio"
        name={props.name}
        checked={props.value === props.current}
        disabled={props.disabled}
        onChange={() => props.onChange(props.value)}
      />
      <span>{props.label}</span>
    </label>
  );
}

export function Group({ title, children }: { title?: ComponentChildren; children: ComponentChildren }) {
  return (
    <fieldset class="group">
      {title && <legend>{title}</legend>}
      {children}
    </fieldset>
  );
}

export function Row({
  label,
  hint,
  children,
}: {
  label: ComponentChildren;
  hint?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <div class="row">
      <span class="row-label">{label}</span>
      <span class="row-control">
        {children}
        {hint && <span class="row-hint">{hint}</span>}
      </span>
    </div>
  );
}

export function Tabs<T extends string>(props: {
  tabs: { id: T; label: ComponentChildren }[];
  active: T;
  onChange: (id: T) => void;
}) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map((tab) => (
        <button
          type="button"
          role="tab"
          key={tab.id}
          aria-selected={tab.id === props.active}
          class={`tab${tab.id === props.active ? ' active' : ''}`}
          onClick={() => props.onChange(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}

/** Clamps what was typed; an empty or unreadable text reports nothing. */
export function clampNumber(text: string, min: number, max: number): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return Math.min(max, Math.max(min, n));
}

export function NumberInput(props: {
  value: number;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  width?: number;
  disabled?: boolean;
  id?: string;
}) {
  const { value, min = -Infinity, max = Infinity, step = 1, width = 70 } = props;
  const [text, setText] = useState(String(value));
  const input = useRef<HTMLInputElement>(null);
  // The number last reported while the field is being edited: the props lag behind keys typed quickly.
  const sent = useRef<number | null>(null);
  useEffect(() => {
    // While the user types, the text is theirs: a value that comes back a frame late must not undo keys.
    if (document.activeElement !== input.current) setText(String(value));
  }, [value]);
  const report = (n: number) => {
    if (n === (sent.current ?? value)) return;
    sent.current = n;
    props.onChange(n);
  };
  return (
    <input
      ref={input}
      id={props.id}
      class="number"
      type="number"
      style={{ width: `${width}px` }}
      value={text}
      min={Number.isFinite(min) ? min : undefined}
      max={Number.isFinite(max) ? max : undefined}
      step={step}
      disabled={props.disabled}
      onInput={(e) => {
        const typed = (e.currentTarget as HTMLInputElement).value;
        const n = Number(typed);
        const valid = typed.trim() !== '' && Number.isFinite(n) && n >= min;
        // Past the maximum the field shows the maximum at once, from this key rather than from a later drawing.
        setText(valid && n > max ? String(max) : typed);
        if (valid) report(Math.min(max, n));
      }}
      onBlur={(e) => {
        const n = clampNumber((e.currentTarget as HTMLInputElement).value, min, max);
        if (n === null) setText(String(sent.current ?? value));
        else {
          setText(String(n));
          report(n);
        }
        sent.current = null;
      }}
    />
  );
}

export function PathInput(props: {
  value: string;
  onChange: (v: string) => void;
  file?: boolean;
  title?: string;
  placeholder?: string;
  disabled?: boolean;
  filters?: FileFilter[];
  label?: string;
}) {
  const browse = async () => {
    const answer = props.file
      ? await chooseFile({ defaultPath: props.value || undefined, title: props.title, filters: props.filters }).catch(
          () => null,
        )
      : await chooseFolder(props.value || undefined, props.title).catch(() => null);
    if (answer) props.onChange(answer);
  };
  return (
    <span class="path-input">
      <input
        type="text"
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        aria-label={props.label}
        onInput={(e) => props.onChange((e.currentTarget as HTMLInputElement).value)}
      />
      <button type="button" class="btn" title={translate('Browse…')} disabled={props.disabled} onClick={browse}>
        …
      </button>
    </span>
  );
}

/** `code` spans and **bold** spans in a plain text. */
export function inlineMarkup(text: string): JSX.Element[] {
  const out: JSX.Element[] = [];
  const re = /`([^`]+)`|\*\*([^*]+)\*\*/g;
  let last = 0;
  let m: RegExpExecArray | null;
  let key = 0;
  while ((m = re.exec(text))) {
    if (m.index > last) out.push(<span key={key++}>{text.slice(last, m.index)}</span>);
    out.push(m[1] !== undefined ? <code key={key++}>{m[1]}</code> : <strong key={key++}>{m[2]}</strong>);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(<span key={key}>{text.slice(last)}</span>);
  return out;
}

export function Banner({ level = 'info', children }: { level?: Level; children: ComponentChildren }) {
  return (
    <div class={`banner banner-${level}`} role={level === 'error' ? 'alert' : undefined}>
      <Glyph name={LEVEL_GLYPH[level]} />
      <div class="banner-text">{children}</div>
    </div>
  );
}

export function Spinner({ size = 16 }: { size?: number }) {
  return (
    <span class="spinner" style={{ width: `${size}px`, height: `${size}px` }} role="progressbar" aria-busy="true" />
  );
}

export function PrefsSection(props: {
  title?: ComponentChildren;
  footer?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <section class="prefs-section">
      {props.title && <h3 class="prefs-title">{props.title}</h3>}
      <div class="prefs-card">{props.children}</div>
      {props.footer && <div class="prefs-footer">{props.footer}</div>}
    </section>
  );
}

let rowIds = 1;
export function PrefsRow(props: {
  label: ComponentChildren;
  hint?: ComponentChildren;
  children?: ComponentChildren;
  stacked?: boolean;
  disabled?: boolean;
}) {
  const [id] = useState(() => `prefs-row-${rowIds++}`);
  return (
    <div
      class={`prefs-row${props.stacked ? ' stacked' : ''}${props.disabled ? ' disabled' : ''}`}
      role="group"
      aria-labelledby={id}
    >
      <div class="prefs-row-text">
        <div id={id} class="prefs-row-label">
          {props.label}
        </div>
        {props.hint && <div class="prefs-row-hint">{props.hint}</div>}
      </div>
      {props.children !== undefined && <div class="prefs-row-control">{props.children}</div>}
    </div>
  );
}

export function Switch(props: { on: boolean; onChange: (v: boolean) => void; disabled?: boolean; label?: string }) {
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

export function PrefsSwitchRow(props: {
  label: ComponentChildren;
  hint?: ComponentChildren;
  on: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <PrefsRow label={props.label} hint={props.hint} disabled={props.disabled}>
      <Switch on={props.on} onChange={props.onChange} disabled={props.disabled} />
    </PrefsRow>
  );
}

export function PrefsUnit({ value, unit }: { value: ComponentChildren; unit: string }) {
  return (
    <span class="prefs-unit">
      {value}
      <span class="prefs-unit-text">{unit}</span>
    </span>
  );
}

/** The file types the browser capture takes over unless the user changes the list. */
export const DEFAULT_CAPTURE_TYPES: readonly string[] = [
  '3gp',
  '7z',
  'aac',
  'apk',
  'appimage',
  'avi',
  'bin',
  'bz2',
  'deb',
  'dmg',
  'epub',
  'exe',
  'flac',
  'flv',
  'gz',
  'img',
  'iso',
  'm4a',
  'm4v',
  'mkv',
  'mov',
  'mp3',
  'mp4',
  'mpeg',
  'mpg',
  'msi',
  'msix',
  'ogg',
  'ogv',
  'opus',
  'pdf',
  'pkg',
  'ppt',
  'pptx',
  'rar',
  'rpm',
  'tar',
  'tgz',
  'wav',
  'webm',
  'wma',
  'wmv',
  'xz',
  'zip',
  'zst',
];

export const UI_KEYS = {
  statsPrompt: 'statsPrompt',
  feedbackPrompt: 'feedbackPrompt',
  extensionPromptSnooze: 'extensionPromptSnooze',
} as const;

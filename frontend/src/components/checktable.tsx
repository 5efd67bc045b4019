import type { ComponentChildren } from 'preact';

/** A copy of `set` with `key` taken out if it was in, put in if it was not. */
export function toggled<T>(set: ReadonlySet<T>, key: T): Set<T> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

export interface CheckColumn {
  label: ComponentChildren;
  /** A CSS width; without one the column takes what is left. */
  width?: string;
}

export interface CheckTableProps<T> {
  class: string;
  columns: readonly CheckColumn[];
  rows: readonly T[];
  keyOf: (row: T) => string;
  ticked: ReadonlySet<string>;
  onToggle: (key: string) => void;
  /** Ticks every row shown (true) or none of them (false). */
  onTickAll: (on: boolean) => void;
  allLabel: string;
  /** The row's box's accessible name. */
  labelOf: (row: T) => string;
  titleOf: (row: T) => string;
  /** The row's cells after its box. */
  cells: (row: T) => ComponentChildren;
  /** Drawn across the table when there are no rows; nothing when absent. */
  empty?: ComponentChildren;
  emptyClass?: string;
}

/** A table of rows with a tick box each, one in the header for all of them; a click on a row ticks it. */
export function CheckTable<T>(props: CheckTableProps<T>) {
  const { rows, keyOf, ticked, onToggle } = props;
  const all = rows.length > 0 && rows.every((r) => ticked.has(keyOf(r)));
  const span = props.columns.length + 1;
  return (
    <table class={`check-table ${props.class}`}>
      <colgroup>
        <col style={{ width: '30px' }} />
        {props.columns.map((c, i) => (
          <col key={i} style={c.width ? { width: c.width } : undefined} />
        ))}
      </colgroup>
      <thead>
        <tr>
          <th>
            <input
              type="checkbox"
              aria-label={props.allLabel}
              checked={all}
              disabled={rows.length === 0}
              onChange={() => props.onTickAll(!all)}
            />
          </th>
          {props.columns.map((c, i) => (
            <th key={i}>{c.label}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.length === 0 && props.empty != null && (
          <tr>
            <td colSpan={span} class={`dim ${props.emptyClass ?? ''}`}>
              {props.empty}
            </td>
          </tr>
        )}
        {rows.map((r) => {
          const key = keyOf(r);
          const on = ticked.has(key);
          return (
            <tr key={key} class={on ? 'on' : 'off'} title={props.titleOf(r)} onClick={() => onToggle(key)}>
              <td>
                <input
                  type="checkbox"
                  checked={on}
                  aria-label={props.labelOf(r)}
                  onClick={(e) => e.stopPropagation()}
                  onChange={() => onToggle(key)}
                />
              </td>
              {props.cells(r)}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

// Figures written straight into elements that preact draws without them as children, for the ones that
// change at each tick: a write costs the element's own change and no diff.

const written = new WeakMap<Element, Record<string, string>>();

/** Applies a value once per change: `apply` runs only when `value` differs from the last under `key`. */
export function write(el: Element, key: string, value: string, apply: () => void) {
  let last = written.get(el);
  if (!last) written.set(el, (last = {}));
  if (last[key] === value) return;
  last[key] = value;
  apply();
}

/** Sets an element's text, changing its one text node in place where it has one. */
export function writeText(el: Element, text: string) {
  const t = el.firstChild;
  if (t instanceof Text && !t.nextSibling) {
    if (t.data !== text) t.data = text;
  } else el.textContent = text;
}

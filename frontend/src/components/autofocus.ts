// A window opens with the keyboard on its first useful control: the first enabled button inside an element
// marked `data-autofocus`, once it is drawn, unless the user has already put the keyboard elsewhere.

const WANTED = '[data-autofocus] button:not(:disabled)';

/** Watches the page until such a button takes the focus or the user focuses something; the stop function. */
export function watchAutofocus(doc: Document = document): () => void {
  const free = () => !doc.activeElement || doc.activeElement === doc.body;
  const attempt = () => {
    if (!free()) return true;
    const button = doc.querySelector<HTMLElement>(WANTED);
    button?.focus();
    return !!button && doc.activeElement === button;
  };
  if (attempt()) return () => {};
  const observer = new MutationObserver(() => {
    if (attempt()) observer.disconnect();
  });
  observer.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  // A window that has drawn without such a button by then never will.
  const giveUp = setTimeout(() => observer.disconnect(), 10_000);
  return () => {
    clearTimeout(giveUp);
    observer.disconnect();
  };
}

// Loaded by a desktop test into its copy of the built pages (desktop_test.py's pages_with_finder): tells
// the test where the things it names are, so that it points and clicks at a button by its name and waits
// for a step by its text, never at a fixed pixel or for a fixed time. The program writes the page's console
// to its log at debug level; each change of what a window shows is one line there, with the window's label:
//   jorv-finder main {"names": {"Grabber": [772, 62]}, "step": "Explore", "texts": ["Run again"], "selected": []}
// `names`: the centre, in window pixels, of each shown element whose accessible name (aria-label, else its
// text) is one of finder.json's "names"; `step`: the text of the wizard step shown as current; `texts`:
// those of finder.json's "texts" that a shown button or innermost element shows as its whole text;
// `selected`: the names that stand in a selected row of a list; `fitted`: whether a window that fits its
// height to its content is as tall as that content (null in one that does not); `focus`: the role and name of
// what has the keyboard and whether it is drawn lit (null when nothing has it).
(async () => {
  const wanted = await (await fetch('./finder.json')).json();
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const nameOf = (el) => el.getAttribute('aria-label') ?? el.textContent.trim();
  // A list row's cell is named by its text, as a screen reader reads it.
  const CONTROLS = 'button, [role="button"], input, a, [role^="menuitem"], [role="gridcell"]';
  const look = () => {
    const names = {};
    for (const el of document.querySelectorAll(CONTROLS)) {
      const name = nameOf(el);
      // A toolbar button's copy drawn only to be measured is out of the tab order.
      const measuring = el.tagName === 'BUTTON' && el.tabIndex === -1;
      if (!(wanted.names ?? []).includes(name) || name in names || measuring || !shown(el)) continue;
      const r = el.getBoundingClientRect();
      const k = window.devicePixelRatio;
      names[name] = [Math.round((r.left + r.width / 2) * k), Math.round((r.top + r.height / 2) * k)];
    }
    const step = document.querySelector('[aria-current="step"]')?.textContent.trim() ?? null;
    const selected = [...document.querySelectorAll('[role="row"][aria-selected="true"] [role="gridcell"]')]
      .map((c) => c.textContent.trim())
      .filter((t) => (wanted.names ?? []).includes(t));
    const texts = new Set();
    for (const el of document.querySelectorAll('body *')) {
      if (el.childElementCount > 0 && el.tagName !== 'BUTTON') continue;
      const text = el.textContent.trim();
      if ((wanted.texts ?? []).includes(text) && shown(el)) texts.add(text);
    }
    // What has the keyboard: its role, its name, and whether it is drawn lit (another background than its box's).
    const at = document.activeElement;
    const focus =
      at && at !== document.body
        ? {
            role: at.getAttribute('role') ?? at.tagName.toLowerCase(),
            name: nameOf(at).slice(0, 60),
            lit: getComputedStyle(at).backgroundColor !== getComputedStyle(at.parentElement).backgroundColor,
          }
        : null;
    const root = document.querySelector('[data-fit-root]');
    const fitted = root ? Math.abs(window.innerHeight - Math.ceil(root.getBoundingClientRect().height)) < 2 : null;
    return JSON.stringify({ names, step, texts: [...texts], selected, fitted, focus });
  };
  let last = '';
  setInterval(() => {
    const now = look();
    if (now !== last) console.log(`jorv-finder ${window.__JORV__?.label ?? ''} ${(last = now)}`);
  }, 100);
})();

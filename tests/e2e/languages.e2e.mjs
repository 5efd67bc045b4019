// The windows of the built front end in each translated language, in Debian's chromium against the fake
// bridge: the main window, three Options pages, File Info, the progress window and the Scheduler. Each is
// checked to be drawn in its language and for buttons, tabs and toolbar labels cut by their box; the pictures go
// to <out>/screens/languages/<code>-<window>.png for a person to look at.
// Usage: node languages.e2e.mjs --dist DIR --frontend DIR --out DIR [--languages de,ja]
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { openFakeWindow, startFakeBridge } from './fake-bridge.mjs';
import { arg, launchChromium, settled, until } from './support.mjs';
import { fakeAdds, linkOf, probeAnswer } from './fake-adds.mjs';
import { defaultSettings, fakeOptions } from './fake-options.mjs';

const dist = resolve(arg('dist'));
const locales = join(resolve(arg('frontend')), 'src', 'locales');
const screens = join(resolve(arg('out')), 'screens', 'languages');
mkdirSync(screens, { recursive: true });

// Long labels (de, ru), Devanagari (hi, ne) and CJK (zh, ja); a table that is still empty has nothing to show.
const wanted = arg('languages', 'de,ru,hi,ne,zh,ja').split(',');
const tables = Object.fromEntries(
  wanted.map((code) => [code, JSON.parse(readFileSync(join(locales, `${code}.json`), 'utf8'))]),
);
const languages = wanted.filter((code) => Object.keys(tables[code]).length > 0);
console.log(`languages with a table: ${languages.join(' ') || '(none)'}`);

const browser = await launchChromium();
const adds = fakeAdds();
const opts = fakeOptions();
const bridge = await startFakeBridge({
  dist,
  settings: { ...defaultSettings(), ui: { feedbackPrompt: 'never' } },
  commands: (ctx) => ({ ...adds.commands(ctx), ...opts.commands(ctx) }),
});
bridge.main.seed(14);

// Controls whose text the box cuts: a label that needs more room than its button, tab or toolbar slot gives it.
// Text fields and list cells are left out: they cut long values on purpose.
const cutLabels = (page, scope = 'body') =>
  page.evaluate((scope) => {
    const root = document.querySelector(scope) ?? document.body;
    const cut = [];
    for (const el of root.querySelectorAll(
      'button, [role=tab], .tb-label, label, .prefs-label, th, legend, h1, h2, h3',
    )) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || el.closest('[hidden], .dl-row, .cell-text')) continue;
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'visible')
        cut.push(el.textContent.trim());
      else if (el.scrollHeight > el.clientHeight + 2 && getComputedStyle(el).overflowY === 'hidden')
        cut.push(el.textContent.trim());
    }
    return cut.filter(Boolean);
  }, scope);

// Selects too narrow for the choice they show: each is measured against a copy of itself that keeps only that
// choice and takes the width it asks for.
const cutSelects = (page) =>
  page.evaluate(() => {
    const cut = [];
    for (const el of document.querySelectorAll('select')) {
      if (el.getBoundingClientRect().width === 0) continue;
      const copy = el.cloneNode(false);
      copy.append(el.options[el.selectedIndex].cloneNode(true));
      copy.style.cssText = 'position:absolute;visibility:hidden;width:auto;max-width:none;min-width:0;flex:none';
      el.parentElement.append(copy);
      if (el.offsetWidth + 1 < copy.offsetWidth) cut.push(el.options[el.selectedIndex].textContent.trim());
      copy.remove();
    }
    return cut;
  });

// Buttons whose label breaks over lines, as "キャンセ/ル" did: each one's text must sit on one line.
const brokenButtons = (page) =>
  page.evaluate(() => {
    const broken = [];
    for (const el of document.querySelectorAll('button.btn')) {
      if (el.getBoundingClientRect().width === 0) continue;
      const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let t = texts.nextNode(); t; t = texts.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(t);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(el.textContent.trim());
      }
    }
    return broken;
  });

async function shoot(w, code, name, scope) {
  await settled(w.page);
  await w.page.screenshot({ path: join(screens, `${code}-${name}.png`) });
  assert.equal(await w.page.getAttribute('html', 'lang'), code);
  const cut = await cutLabels(w.page, scope);
  assert.deepEqual(cut, [], `${code} ${name}: labels cut by their box`);
  assert.deepEqual(await brokenButtons(w.page), [], `${code} ${name}: button labels broken over lines`);
}

/** The text a table gives a key, failing when the table lacks it. */
function tr(code, key) {
  const text = tables[code][key];
  assert.ok(text, `${code} has no translation of ${JSON.stringify(key)}`);
  return text;
}

try {
  for (const code of languages) {
    await test(`${code}: the main window, the Scheduler and three Options pages`, async () => {
      bridge.state.settings = { ...bridge.state.settings, language: code, theme: 'light' };
      const w = await openFakeWindow(browser, bridge, 'main', '/', { width: 1180, height: 720 });
      try {
        await w.page.locator('.dl-row').first().waitFor();
        await w.page.getByText(tr(code, 'All Downloads'), { exact: true }).first().waitFor();
        await shoot(w, code, 'main', '.toolbar');
        // At 1280 px the toolbar keeps its labels: on two lines where one is too long.
        await w.page.setViewportSize({ width: 1280, height: 720 });
        await until(
          'the toolbar to fit 1280 px',
          async () => (await w.page.locator('.toolbar > .tb-slot .tb-label').count()) > 5,
        );
        await shoot(w, code, 'main-1280', '.toolbar');
        // Narrower, the first buttons keep their labels as far as the room goes; only the last become icons.
        await w.page.setViewportSize({ width: 1000, height: 720 });
        // Fitted: some buttons became icons, or (in the shorter languages) every label still has its room.
        await until('the toolbar to fit 1000 px', async () => {
          const count = (css) => w.page.locator(`.toolbar > .tb-slot ${css}`).count();
          return (await count('.tb-btn.compact')) > 0 || (await count('.tb-label')) === (await count('.tb-btn'));
        });
        await shoot(w, code, `main-1000`, '.toolbar');
        const labelled = await w.page.locator('.toolbar > .tb-slot .tb-label').count();
        assert.ok(labelled > 3, `${code}: ${labelled} toolbar labels at 1000 px`);
        await w.page.setViewportSize({ width: 1180, height: 720 });

        bridge.broadcast('menu-action', 'scheduler');
        const scheduler = w.page.getByRole('dialog', { name: tr(code, 'Scheduler') });
        await scheduler.waitFor();
        await scheduler.getByRole('option', { name: tr(code, 'Main download queue') }).click();
        await shoot(w, code, 'scheduler', '[role=dialog]');
        await w.page.keyboard.press('Escape');
        await scheduler.waitFor({ state: 'detached' });

        for (const [tab, page] of [
          ['general', 'General'],
          ['downloads', 'Downloads'],
          ['proxy', 'Connection'],
        ]) {
          bridge.broadcast('menu-action', `options:${tab}`);
          const dlg = w.page.getByRole('dialog', { name: tr(code, 'Options') });
          await dlg.waitFor();
          const nav = dlg.getByRole('navigation');
          await until(
            `the ${page} page`,
            async () => (await nav.locator('[aria-current="page"]').textContent()) === tr(code, page),
          );
          await shoot(w, code, `options-${tab}`, '[role=dialog]');
          await w.page.keyboard.press('Escape');
          await dlg.waitFor({ state: 'detached' });
        }
        assert.deepEqual(w.console, []);
      } finally {
        await w.context.close();
      }
    });

    await test(`${code}: File Info and the progress window`, async () => {
      bridge.state.settings = { ...bridge.state.settings, language: code };
      const url = 'https://files.example.test/isos/debian-12.8.0-amd64-netinst.iso';
      adds.probes.set(url, { answer: probeAnswer(url, { size: 661651456, mime: 'application/x-iso9660-image' }) });
      const id = adds.offer(url, { referer: 'https://www.example.test/get', hasCookies: true });
      const info = await openFakeWindow(browser, bridge, `fileinfo-${id}`, `/fileinfo/${id}`, {
        width: 560,
        height: 300,
      });
      try {
        await until(
          'the probed name',
          async () => (await info.page.locator('input').first().inputValue()) === 'debian-12.8.0-amd64-netinst.iso',
        );
        assert.equal(await info.page.title(), tr(code, 'Download File Info'));
        await shoot(info, code, 'fileinfo');
      } finally {
        await info.context.close();
      }
      const progress = await openFakeWindow(browser, bridge, 'progress-7', '/progress/7', { width: 580, height: 440 });
      try {
        await progress.page.getByRole('button', { name: tr(code, 'Pause') }).waitFor();
        await shoot(progress, code, 'progress');
      } finally {
        await progress.context.close();
      }
    });

    await test(`${code}: the links window, its selects wide enough for what they show`, async () => {
      bridge.state.settings = { ...bridge.state.settings, language: code };
      const id = adds.list(
        [linkOf('https://www.example.test/files/a.zip', 'A'), linkOf('https://www.example.test/files/b.pdf', 'B')],
        { source: 'batch' },
      );
      const w = await openFakeWindow(browser, bridge, `links-${id}`, `/links/${id}`, { width: 780, height: 540 });
      try {
        await w.page.getByText(tr(code, 'Category by file type')).first().waitFor({ state: 'attached' });
        await shoot(w, code, 'links');
        assert.deepEqual(await cutSelects(w.page), [], `${code} links: selects that cut their choice`);
      } finally {
        await w.context.close();
      }
    });
  }
} finally {
  await browser.close();
  await bridge.close();
}

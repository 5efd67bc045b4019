// Drives the built main window in Debian's chromium against the fake bridge: the list with 50 downloads in
// each theme, keys, sorting and search, the dialogs, the Scheduler and the when-done countdown.
// Screenshots go to <out>/screens. Usage: node mainwindow.e2e.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { info, startFakeBridge, watchDeliveries } from './fake-bridge.mjs';
import { arg, launchChromium, settled, until } from './support.mjs';

const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

const THEMES = ['system', 'light', 'dark', 'midnight', 'mocha', 'coffee', 'nord', 'tokyo', 'rose-pine-dawn'];

const browser = await launchChromium();

const CATEGORIES = [
  { id: 'general', name: 'General', builtin: true },
  { id: 'compressed', name: 'Compressed', builtin: true },
  { id: 'documents', name: 'Documents', builtin: true },
  { id: 'music', name: 'Music', builtin: true },
  { id: 'programs', name: 'Programs', builtin: true },
  { id: 'video', name: 'Video', builtin: true },
];

async function freshBridge(n = 50, settings = {}) {
  const b = await startFakeBridge({
    dist,
    settings: { categories: CATEGORIES, speedLimit: 512, ui: { feedbackPrompt: 'never' }, ...settings },
  });
  b.downloads.clear();
  b.main.seed(n);
  return b;
}

async function openMain(b, viewport = { width: 1180, height: 720 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  await watchDeliveries(context);
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && messages.push(m.text()));
  page.on('pageerror', (e) => messages.push(String(e)));
  b.pageEvents.length = 0;
  await page.goto(b.pageUrl('main', '/'));
  // A loaded machine can take long over the first page of a fresh browser.
  await until(
    'main to report ready',
    () => b.pageEvents.find((e) => e.name === 'jorv-ready' && e.payload.label === 'main'),
    30000,
  );
  await page.locator('.dl-row').first().waitFor();
  return { page, context, messages };
}

const callsOf = (b, name) => b.calls.filter((c) => c.name === name);

// The Scheduler as the menu opens it.
async function openScheduler(b, page) {
  b.broadcast('menu-action', 'scheduler');
  const dlg = page.getByRole('dialog', { name: 'Scheduler' });
  await dlg.waitFor();
  return dlg;
}

// A field's text replaced by typed keys, as a user retypes it.
async function retype(field, text) {
  await field.click();
  await field.page().keyboard.press('Control+a');
  await field.page().keyboard.type(text);
}

// WCAG contrast of two computed colours, `rgb(…)` or `color(srgb …)`.
function contrast(a, b) {
  const channels = (c) => {
    const n = c
      .match(/[\d.]+/g)
      .slice(0, 3)
      .map(Number);
    return c.startsWith('color(') ? n : n.map((x) => x / 255);
  };
  const lum = (c) => {
    const [r, g, bl] = channels(c).map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
/** The fill colour and the colour of the label over it, for each state of the shared progress bar. */
const barColours = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      ['active', 'paused', 'error', 'done'].map((state) => {
        const bar = document.createElement('div');
        bar.className = `pbar ${state}`;
        bar.innerHTML =
          '<div class="pbar-fill" style="width: 100%"></div><span class="pbar-label pbar-label-over">Stopped 42.00%</span>';
        document.body.append(bar);
        const colours = [
          getComputedStyle(bar.firstElementChild).backgroundColor,
          getComputedStyle(bar.lastElementChild).color,
        ];
        bar.remove();
        return [state, colours];
      }),
    ),
  );
const rowNames = (page) =>
  page.$$eval('.dl-row', (rows) =>
    rows
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((r) => r.querySelector('.col-name').textContent),
  );
/** The label of the menu entry that has the keyboard. */
const focusedEntry = (page) =>
  page.evaluate(() => document.activeElement?.querySelector?.('.menu-label')?.textContent ?? null);
const selectedIds = (page) =>
  page.$$eval('.dl-row.selected', (rows) => rows.map((r) => Number(r.dataset.id)).sort((a, b) => a - b));

try {
  await test('the main window with 50 downloads in each of the nine themes', async () => {
    const b = await freshBridge(50);
    try {
      for (const theme of THEMES) {
        b.state.settings.theme = theme;
        const w = await openMain(b);
        const want = theme === 'system' ? 'light' : theme;
        assert.equal(await w.page.getAttribute('html', 'data-theme'), want);
        assert.equal(await w.page.title(), 'Jorv');
        await w.page.getByText('50 in list').waitFor();
        await settled(w.page);
        await w.page.screenshot({ path: join(screens, `main-${theme}.png`) });
        // Small label type stays readable on every fill, the orange of a stopped download included.
        for (const [state, [fill, text]] of Object.entries(await barColours(w.page)))
          assert.ok(
            contrast(fill, text) >= 4.5,
            `${theme} ${state}: ${text} on ${fill} gives ${contrast(fill, text).toFixed(2)}`,
          );
        assert.deepEqual(w.messages, [], `console messages in ${theme}`);
        await w.context.close();
      }
    } finally {
      await b.close();
    }
  });

  await test("a failure's text has its whole self as the tooltip; the status bar announces its counts, not the rate", async () => {
    const b = await freshBridge(20);
    try {
      const w = await openMain(b);
      const failed = [...b.downloads.values()].find((d) => d.status === 'failed');
      assert.ok(failed, 'the seed has a failed download');
      const cell = w.page.locator(`.dl-row[data-id="${failed.id}"] .col-status .cell-status`);
      await cell.waitFor();
      assert.equal(await cell.getAttribute('title'), (await cell.textContent()).trim());
      // What a screen reader announces of the rate: the live setting of its nearest element that has one.
      const rateLive = await w.page.$eval('.statusbar .sb-rate', (el) => {
        const region = el.closest('[aria-live], [role="status"]');
        return region?.getAttribute('aria-live') ?? region?.getAttribute('role');
      });
      assert.equal(rateLive, 'off');
      assert.equal(
        await w.page.locator('.statusbar .sb-counts').evaluate((el) => !!el.closest('[role="status"]')),
        true,
      );
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('keys select rows; Delete asks and removes them with or without files', async () => {
    const b = await freshBridge(12);
    try {
      const w = await openMain(b);
      const { page } = w;
      await page.locator('.dl-list').focus();
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await selectedIds(page), [1]);
      await page.keyboard.press('Shift+ArrowDown');
      await page.keyboard.press('Shift+ArrowDown');
      assert.deepEqual(await selectedIds(page), [1, 2, 3]);
      await page.getByText('12 in list · 3 selected').waitFor();
      await page.keyboard.press('End');
      assert.deepEqual(await selectedIds(page), [12]);
      await page.keyboard.press('Shift+Home');
      assert.equal((await selectedIds(page)).length, 12);
      await page.keyboard.press('Home');
      await page.keyboard.press('Shift+ArrowDown');
      await page.keyboard.press('Delete');
      const dialog = page.getByRole('dialog', { name: 'Delete downloads' });
      await dialog.waitFor();
      await dialog.getByText('Remove 2 downloads from the list?').waitFor();
      await page.screenshot({ path: join(screens, 'main-delete-dialog.png') });
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(callsOf(b, 'delete_downloads').length, 0, 'Escape deletes nothing');
      // Shift+Delete asks with files; Enter confirms
      await page.locator('.dl-list').focus();
      await page.keyboard.press('Shift+Delete');
      await dialog.waitFor();
      assert.equal(await dialog.getByLabel('Also delete the files from disk').isChecked(), true);
      await page.keyboard.press('Enter');
      await until('delete_downloads', () => callsOf(b, 'delete_downloads').length === 1);
      assert.deepEqual(callsOf(b, 'delete_downloads')[0].args, { ids: [1, 2], deleteFiles: true });
      await page.getByText('10 in list').waitFor();
      assert.deepEqual(await selectedIds(page), [], 'removed rows leave the selection');
      // Ctrl+click toggles, Shift+click selects a range
      const row = (id) => page.locator(`.dl-row[data-id="${id}"] .col-name`);
      await row(4).click();
      await row(6).click({ modifiers: ['Shift'] });
      assert.deepEqual(await selectedIds(page), [4, 5, 6]);
      await row(5).click({ modifiers: ['Control'] });
      assert.deepEqual(await selectedIds(page), [4, 6]);
      // Ctrl+A selects the view; a click on the empty part clears it
      await page.keyboard.press('Control+a');
      assert.equal((await selectedIds(page)).length, 10);
      const box = await page.locator('.dl-list').boundingBox();
      await page.mouse.click(box.x + 200, box.y + box.height - 10);
      assert.deepEqual(await selectedIds(page), []);
      assert.deepEqual(w.messages, []);
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('headers sort three ways and search filters; Escape clears the search', async () => {
    const b = await freshBridge(10);
    try {
      const w = await openMain(b);
      const { page } = w;
      const size = page.getByRole('columnheader', { name: 'Size' });
      const byId = await rowNames(page);
      await size.click();
      const sizes = async () =>
        page.$$eval('.dl-row', (rows) =>
          rows
            .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
            .map((r) => Number(r.dataset.id)),
        );
      const asc = await sizes();
      assert.equal(asc[0], 4, 'the unknown size sorts first');
      assert.equal(await size.getAttribute('aria-sort'), 'ascending');
      await size.click();
      assert.deepEqual(await sizes(), [...asc.slice(1)].reverse().concat([4]));
      await size.click();
      assert.equal(await size.getAttribute('aria-sort'), null);
      assert.deepEqual(await rowNames(page), byId);
      await until('the sort saved in ui', () =>
        callsOf(b, 'patch_settings').some((c) => c.args.patch.ui && 'sort' in c.args.patch.ui),
      );

      await page.keyboard.press('Control+f');
      assert.ok(await page.getByRole('textbox', { name: 'Search' }).evaluate((el) => el === document.activeElement));
      await page.keyboard.type('PODCAST');
      assert.deepEqual(await rowNames(page), ['podcast-episode-42.mp3']);
      await page.keyboard.type('zzz');
      await page.getByText('No downloads match “PODCASTzzz”.').waitFor();
      await page.keyboard.press('Escape');
      assert.equal((await rowNames(page)).length, 10);
      assert.equal(await page.getByRole('textbox', { name: 'Search' }).inputValue(), '');

      await page.locator('[data-node="finished"]').click();
      await page.getByText('3 in list').waitFor();
      await page.locator('[data-node="queue:sync"]').click();
      await page.getByText('Nothing in this view.').waitFor();
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a long list draws its first screen before the rest is in; then search, sort and End reach all of it', async () => {
    // Without the progress ticks: thousands of running downloads would each send an event four times a second.
    const b = await startFakeBridge({ dist, tick: false, settings: { ui: { feedbackPrompt: 'never' } } });
    b.downloads.clear();
    b.main.seed(12_000);
    let release;
    const rest = new Promise((r) => (release = r));
    // Every stretch after the first waits until the test lets it go, as a slow program would.
    b.hooks.hold = (name, args) => (name === 'list_downloads_page' && args.after != null ? rest : undefined);
    try {
      const w = await openMain(b);
      const { page } = w;
      const shownIds = () =>
        page.$$eval('.dl-row', (rows) =>
          rows
            .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
            .map((r) => Number(r.dataset.id)),
        );
      assert.deepEqual((await shownIds()).slice(0, 3), [1, 2, 3]);
      // The counts are the whole list's, though only the first stretch is here.
      await page.getByText('12000 in list').waitFor();
      const count = (node) => page.locator(`[data-node="${node}"] .side-count`).textContent();
      assert.equal(await count('all'), '12000');
      assert.equal(
        Number(await count('finished')) + Number(await count('unfinished')),
        12000,
        'finished and unfinished add up to the whole list',
      );
      assert.ok(Number(await page.locator('.dl-list').getAttribute('aria-rowcount')) < 12000);
      await page.screenshot({ path: join(screens, 'main-long-list-first-screen.png') });

      // Input goes on meanwhile; a search needs every row, so it shows nothing yet, and no "no match" either.
      await page.keyboard.press('Control+f');
      await page.keyboard.type('-11500.');
      await until('the search text in the box', async () => (await shownIds()).length === 0);
      assert.equal(await page.locator('.dl-empty').count(), 0);
      release();
      await until('the row found past the first stretches', async () => (await shownIds()).join() === '11501');
      await page.keyboard.press('Escape');
      await until(
        'every row back',
        async () => (await page.locator('.dl-list').getAttribute('aria-rowcount')) === '12000',
      );

      // Sorted, the first row is the largest of the whole list; End goes to the very last row.
      const size = page.getByRole('columnheader', { name: 'Size' });
      await size.click();
      await size.click();
      const largest = Math.max(...[...b.downloads.values()].map((d) => d.size ?? -1));
      const top = (await shownIds())[0];
      assert.equal(b.downloads.get(top).size, largest);
      await size.click();
      await page.locator('.dl-row').first().click();
      await page.keyboard.press('End');
      await until('the last row selected', async () => (await selectedIds(page)).join() === '12000');
      assert.equal(callsOf(b, 'list_downloads').length, 0, 'the window never asks for the whole list at once');
      assert.deepEqual(
        callsOf(b, 'list_downloads_page').map((c) => c.args.after ?? null),
        [null, 200, 5200, 10200],
      );
      await w.context.close();
    } finally {
      release();
      await b.close();
    }
  });

  await test('the window draws once with its first rows when they come in time, and without them when they are late', async () => {
    const b = await startFakeBridge({ dist, tick: false, settings: { ui: { feedbackPrompt: 'never' } } });
    b.downloads.clear();
    b.main.seed(300);
    try {
      // The first answer held as a slow program would: a little (the window waits for it), then past the
      // window's patience (it draws without the rows, and they follow). A loaded machine can make the little
      // wait too long for the window's patience, so that case has three tries: a window that never waits
      // for its rows draws without them every time.
      const cases = [
        [300, true],
        [300, true],
        [300, true],
        [2500, false],
      ];
      let inTime = false;
      for (const [index, [held, drawnWithRows]] of cases.entries()) {
        if (drawnWithRows && inTime) continue;
        b.hooks.hold = (name, args) =>
          name === 'list_downloads_page' && args.after == null ? new Promise((r) => setTimeout(r, held)) : undefined;
        const context = await browser.newContext({ viewport: { width: 1180, height: 720 }, deviceScaleFactor: 1 });
        const page = await context.newPage();
        await page.addInitScript(() => {
          new MutationObserver((_, observer) => {
            const list = document.querySelector('.dl-list');
            if (!list) return;
            observer.disconnect();
            // What the first frame with the list shows.
            requestAnimationFrame(() => (window.__firstDraw = { rows: list.querySelectorAll('.dl-row').length }));
          }).observe(document, { childList: true, subtree: true });
        });
        await page.goto(b.pageUrl('main', '/'));
        const first = await until('the list drawn', () => page.evaluate(() => window.__firstDraw), 30000);
        await page.locator('.dl-row').first().waitFor();
        await context.close();
        if (drawnWithRows) {
          inTime = first.rows > 0;
          const last = !cases[index + 1]?.[1];
          if (last) assert.ok(inTime, `held ${held} ms: the list first drawn with ${first.rows} rows, three times`);
        } else {
          assert.equal(first.rows, 0, `held ${held} ms: the list first drawn with ${first.rows} rows`);
        }
      }
    } finally {
      await b.close();
    }
  });

  await test('Add URL takes an address from the clipboard; Batch previews and refuses two wildcards', async () => {
    const b = await freshBridge(3);
    try {
      b.main.state.clipboard = '  https://files.example.test/big.iso \n';
      const w = await openMain(b);
      const { page } = w;
      await page.keyboard.press('Control+n');
      const add = page.getByRole('dialog', { name: 'Add URL' });
      await add.waitFor();
      const field = add.getByRole('textbox').first();
      await until(
        'the clipboard address',
        async () => (await field.inputValue()) === 'https://files.example.test/big.iso',
      );
      await field.fill('files.example.test');
      await add.getByText('Enter a full http://, https:// or ftp:// address.').waitFor();
      assert.equal(await add.getByRole('button', { name: 'OK' }).isDisabled(), true);
      await field.fill('ftp://mirror.example.test/pub/file.tar');
      await add.getByText('Use authorization').click();
      await page.keyboard.type('anna');
      await page.keyboard.press('Tab');
      await page.keyboard.type('secret');
      await page.screenshot({ path: join(screens, 'main-add-url.png') });
      await page.keyboard.press('Enter');
      await until('new_pending_from_url', () => callsOf(b, 'new_pending_from_url').length === 1);
      assert.deepEqual(callsOf(b, 'new_pending_from_url')[0].args, {
        url: 'ftp://mirror.example.test/pub/file.tar',
        extra: { user: 'anna', password: 'secret' },
      });
      await add.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'Tasks' }).click();
      await page.getByRole('menuitem', { name: 'Add batch download…' }).click();
      const batch = page.getByRole('dialog', { name: 'Batch download' });
      await batch.waitFor();
      await batch.getByText('20 files').waitFor();
      await batch.getByText('https://example.com/photos/img_020.jpg').waitFor();
      const pattern = batch.getByRole('textbox').first();
      await pattern.fill('https://example.com/*/img_*.jpg');
      await batch.getByText('Use only one * wildcard.').waitFor();
      assert.equal(await batch.getByRole('button', { name: 'OK' }).isDisabled(), true);
      await pattern.fill('https://example.com/disc*.iso');
      await batch.getByText('Letters').click();
      const [from, to] = [batch.getByRole('textbox').nth(1), batch.getByRole('textbox').nth(2)];
      await to.fill('');
      await to.pressSequentially('xd');
      assert.equal(await to.inputValue(), 'd');
      await batch.getByText('4 files').waitFor();
      assert.equal(await from.inputValue(), 'a');
      await page.screenshot({ path: join(screens, 'main-batch.png') });
      await batch.getByRole('button', { name: 'OK' }).click();
      await until('new_pending_links', () => callsOf(b, 'new_pending_links').length === 1);
      assert.deepEqual(callsOf(b, 'new_pending_links')[0].args, {
        urls: ['a', 'b', 'c', 'd'].map((c) => `https://example.com/disc${c}.iso`),
        source: 'batch',
      });
      await batch.waitFor({ state: 'detached' });
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the context menu: stop, resume, queue and properties of the selection', async () => {
    const b = await freshBridge(10);
    try {
      const w = await openMain(b);
      const { page } = w;
      await page.locator('.dl-row[data-id="1"] .col-name').click({ button: 'right' });
      const menu = page.locator('.popup');
      await menu.getByRole('menuitem', { name: 'Stop', exact: true }).click();
      await until('pause_downloads', () => callsOf(b, 'pause_downloads').length === 1);
      assert.deepEqual(callsOf(b, 'pause_downloads')[0].args, { ids: [1] });
      await page.getByRole('button', { name: 'Resume', exact: true }).click();
      await until('start_downloads', () => callsOf(b, 'start_downloads').length === 1);
      assert.deepEqual(callsOf(b, 'start_downloads')[0].args, { ids: [1] });

      await page.locator('.dl-row[data-id="3"] .col-name').click({ button: 'right' });
      await menu.getByRole('menuitem', { name: 'Add to Queue' }).hover();
      await menu.getByRole('menuitem', { name: 'Synchronization queue', exact: true }).click();
      await until('set_queue', () => callsOf(b, 'set_queue').length === 1);
      assert.deepEqual(callsOf(b, 'set_queue')[0].args, { ids: [3], queueId: 'sync' });
      await page.locator('[data-node="queue:sync"] .side-count').getByText('1').waitFor();

      await page.locator('.dl-row[data-id="2"] .col-name').dblclick();
      await until('open_file', () => callsOf(b, 'open_file').length === 1);
      await page.locator('.dl-row[data-id="2"] .col-name').click({ button: 'right' });
      await menu.getByRole('menuitem', { name: 'Properties…' }).click();
      const props = page.getByRole('dialog', { name: 'Properties — holiday-video.mp4' });
      await props.waitFor();
      await props.getByText('Complete').waitFor();
      const description = props.locator('label.form-row', { hasText: 'Description:' }).getByRole('textbox');
      await description.fill('summer 2026');
      await page.screenshot({ path: join(screens, 'main-properties.png') });
      await props.getByRole('button', { name: 'OK' }).click();
      await until('update_download', () => callsOf(b, 'update_download').length === 1);
      const patch = callsOf(b, 'update_download')[0].args.patch;
      assert.equal(patch.description, 'summer 2026');
      assert.ok(!('url' in patch) && !('password' in patch), 'an unchanged address and an empty password are not sent');
      assert.equal(patch.speedLimit, null);
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a change event redraws each cell that shows a changed field and leaves the other rows as they were', async () => {
    const COLS = ['name', 'queue', 'size', 'status', 'timeLeft', 'rate', 'lastTry', 'description', 'saveTo'];
    const b = await startFakeBridge({
      dist,
      tick: false,
      settings: {
        categories: CATEGORIES,
        ui: { feedbackPrompt: 'never', columns: COLS.map((id) => ({ id, width: 120, visible: true })) },
      },
    });
    b.downloads.clear();
    b.main.seed(10);
    try {
      const w = await openMain(b);
      const cells = (id) =>
        w.page.$eval(
          `.dl-row[data-id="${id}"]`,
          (row, cols) =>
            Object.fromEntries(
              cols.map((c) => {
                // Without the copy of the progress label drawn over the fill for contrast.
                const cell = row.querySelector(`.col-${c}`).cloneNode(true);
                for (const hidden of cell.querySelectorAll('[aria-hidden="true"]')) hidden.remove();
                return [c, cell.textContent.trim()];
              }),
            ),
          COLS,
        );
      const others = async () => Promise.all([1, 2, 4].map(cells));
      const before = await others();
      const steps = [
        [
          {
            status: 'downloading',
            size: null,
            downloaded: 3 * 1024 * 1024,
            speed: 3 * 1024 * 1024,
            eta: 61,
            fileName: 'renamed.iso',
            queueId: 'main',
            description: 'after the change',
            savePath: '/srv/renamed.iso',
            lastTryAt: new Date(2026, 0, 9, 17, 5).getTime(),
          },
          {
            name: 'renamed.iso',
            queue: 'Main download queue',
            size: 'Unknown',
            status: '3.00 MB',
            timeLeft: '1 min 01 sec',
            rate: '3.00 MB/s',
            description: 'after the change',
            saveTo: '/srv/renamed.iso',
          },
        ],
        [
          // Only the status: the size, time left and rate cells show nothing for it with the same figures.
          { status: 'completed', queueId: null },
          { name: 'renamed.iso', queue: '', size: '', status: 'Complete', timeLeft: '', rate: '' },
        ],
      ];
      for (const [change, shown] of steps) {
        Object.assign(b.downloads.get(3), change);
        b.broadcast('downloads-changed', { items: [info(b.downloads.get(3))], removed: [] });
        await until(`row 3 to show ${JSON.stringify(shown)}`, async () => {
          const now = await cells(3);
          return Object.entries(shown).every(([c, text]) => now[c] === text) && now;
        });
        assert.match((await cells(3)).lastTry, /17:05/);
        assert.deepEqual(await others(), before);
      }
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test("a running row's ticks repaint its figures; a redraw after them shows its record's own", async () => {
    const b = await startFakeBridge({
      dist,
      tick: false,
      settings: { categories: CATEGORIES, ui: { feedbackPrompt: 'never' } },
    });
    b.downloads.clear();
    b.main.seed(10);
    try {
      const w = await openMain(b);
      const MB = 1024 * 1024;
      const d = b.downloads.get(3);
      // What the row shows: its texts, and the bar's fill, value, label and where the label's colour turns.
      const shown = () =>
        w.page.$eval('.dl-row[data-id="3"]', (row) => {
          const bar = row.querySelector('.col-status .pbar');
          return {
            name: row.querySelector('.col-name').textContent,
            rate: row.querySelector('.col-rate').textContent,
            timeLeft: row.querySelector('.col-timeLeft').textContent,
            labels: [...(bar?.querySelectorAll('.pbar-label') ?? [])].map((l) => l.textContent),
            fill: bar?.querySelector('.pbar-fill').style.transform,
            now: bar?.getAttribute('aria-valuenow'),
            split: bar?.querySelector('.pbar-label').style.backgroundPositionX,
          };
        });
      const send = async (change, want) => {
        Object.assign(d, change);
        b.broadcast('downloads-changed', { items: [info(d)], removed: [] });
        const got = await until(`row 3 to show ${JSON.stringify(want)}`, async () => {
          const now = await shown();
          return now.name === want.name && now.rate === want.rate && now;
        });
        assert.deepEqual(got, want);
      };
      const first = { status: 'downloading', errorText: null, error: null, size: 100 * MB, speed: MB, eta: 90 };
      const atTen = {
        rate: '1.00 MB/s',
        timeLeft: '1 min 30 sec',
        labels: ['10.00%'],
        fill: 'scaleX(0.1)',
        now: '10',
        split: '90%',
      };
      await send({ ...first, fileName: 'first.iso', downloaded: 10 * MB }, { name: 'first.iso', ...atTen });
      await send(
        { downloaded: 20 * MB, speed: 2 * MB, eta: 40 },
        {
          name: 'first.iso',
          rate: '2.00 MB/s',
          timeLeft: '40 sec',
          labels: ['20.00%'],
          fill: 'scaleX(0.2)',
          now: '20',
          split: '80%',
        },
      );
      // A change the tick cannot paint, back to the first figures: each figure is the record's, not the tick's.
      await send({ fileName: 'second.iso', downloaded: 10 * MB, speed: MB, eta: 90 }, { name: 'second.iso', ...atTen });
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a row drawn out of sight follows its record a second behind; scrolled into sight it draws the latest', async () => {
    const b = await startFakeBridge({
      dist,
      tick: false,
      settings: { categories: CATEGORIES, ui: { feedbackPrompt: 'never' } },
    });
    b.downloads.clear();
    b.main.seed(80);
    let w;
    try {
      w = await openMain(b);
      // The rows drawn in sight, and those drawn ahead of a scroll below the list's visible part.
      const rowsBy = (hidden) =>
        w.page.$eval(
          '.dl-list',
          (list, hidden) => {
            const { top, bottom } = list.getBoundingClientRect();
            const rows = [...list.querySelectorAll('.dl-row')].map((r) => ({
              id: Number(r.dataset.id),
              top: r.getBoundingClientRect().top,
            }));
            return {
              inSight: rows.filter((r) => r.top > top + 40 && r.top < bottom - 40 && r.id !== hidden).map((r) => r.id),
              outOfSight: rows.filter((r) => r.top > bottom + 28).map((r) => r.id),
            };
          },
          hidden,
        );
      const before = await rowsBy(null);
      assert.ok(before.outOfSight.length > 0, 'rows are drawn ahead below the visible part');
      const hidden = before.outOfSight[0];
      const inSight = before.inSight[0];
      // When each row's name cell shows each name, in the page's own time.
      await w.page.evaluate(() => {
        window.__shown = [];
        new MutationObserver(() => {
          for (const cell of document.querySelectorAll('.dl-row .col-name .cell-text'))
            if (cell.textContent.startsWith('step-') && !window.__shown.some((s) => s.name === cell.textContent))
              window.__shown.push({ name: cell.textContent, at: performance.now() });
        }).observe(document.querySelector('.dl-list'), { subtree: true, characterData: true, childList: true });
      });
      const shownAt = (name) => w.page.evaluate((n) => window.__shown.find((s) => s.name === n)?.at, name);
      const rename = (names) => {
        for (const [id, fileName] of names) b.downloads.get(id).fileName = fileName;
        b.broadcast('downloads-changed', { items: names.map(([id]) => info(b.downloads.get(id))), removed: [] });
      };

      rename([[hidden, 'step-1-hidden.iso']]);
      await until('the row out of sight to draw its first change', () => shownAt('step-1-hidden.iso'));
      rename([
        [hidden, 'step-2-hidden.iso'],
        [inSight, 'step-2-seen.iso'],
      ]);
      await until('the row in sight to draw the change', () => shownAt('step-2-seen.iso'));
      const first = await shownAt('step-1-hidden.iso');
      const second = await until('the row out of sight to draw its second change', () => shownAt('step-2-hidden.iso'));
      // The second counts from the row's drawing, a little before the observer saw its text.
      assert.ok(second - first >= 900, `about a second between its drawings, not ${Math.round(second - first)} ms`);

      // Scrolled into sight: at once with its latest record, and then at each change like any row in sight.
      rename([[hidden, 'step-3-hidden.iso']]);
      await w.page.$eval(`.dl-row[data-id="${hidden}"]`, (r) => r.scrollIntoView({ block: 'center' }));
      await until('the row scrolled into sight to draw its latest record', () => shownAt('step-3-hidden.iso'));
      const after = await rowsBy(hidden);
      rename([
        [hidden, 'step-4-hidden.iso'],
        [after.inSight[0], 'step-4-seen.iso'],
      ]);
      const seen = await until('the other row to draw the change', () => shownAt('step-4-seen.iso'));
      const now = await shownAt('step-4-hidden.iso');
      assert.ok(now !== undefined && now <= seen + 50, 'the row now in sight draws with the same change');
    } finally {
      await w?.context.close();
      await b.close();
    }
  });

  await test("the keyboard alone: Shift+F10 and the Menu key open the selection's menu, F10 and Alt+letter the menu bar", async () => {
    const b = await freshBridge(10);
    try {
      const w = await openMain(b);
      const { page } = w;
      const list = page.getByRole('grid', { name: 'Downloads' });
      await list.focus();
      // The focus ring of the list is drawn as every other control's.
      const ring = await list.evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.outlineStyle, s.outlineWidth];
      });
      assert.deepEqual(ring, ['solid', '2px']);
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowDown');
      const selected = await selectedIds(page);
      assert.equal(selected.length, 1);
      const row = await page.locator(`.dl-row[data-id="${selected[0]}"]`).boundingBox();
      const menu = page.locator('.popup');
      for (const keys of ['Shift+F10', 'ContextMenu']) {
        await page.keyboard.press(keys);
        await menu.waitFor();
        const box = await menu.boundingBox();
        assert.ok(
          Math.abs(box.y - (row.y + row.height)) <= 2 || box.y + box.height <= row.y + 2,
          `${keys}: under its row`,
        );
        // The menu has the keyboard: its first entry is lit, and Down moves on from it.
        const first = await focusedEntry(page);
        const lit = await page.evaluate(() => {
          const entry = document.activeElement;
          const menu = entry.closest('.menu');
          return [getComputedStyle(entry).backgroundColor, getComputedStyle(menu).backgroundColor];
        });
        assert.notEqual(lit[0], lit[1], `${keys}: the first entry is highlighted`);
        await page.keyboard.press('ArrowDown');
        const second = await focusedEntry(page);
        assert.notEqual(first, second, keys);
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        // Escape hands the keys back to the list, whose arrows go on moving the selection.
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'grid', keys);
        await page.keyboard.press('ArrowDown');
        const moved = await selectedIds(page);
        assert.notDeepEqual(moved, selected, `${keys}: Down after Escape moves the selection`);
        await page.keyboard.press('ArrowUp');
      }
      await page.keyboard.press(`Shift+F10`);
      await menu.getByRole('menuitem', { name: 'Properties…' }).waitFor();
      for (let i = 0; i < 20; i++) {
        if ((await focusedEntry(page)) === 'Properties…') break;
        await page.keyboard.press('ArrowUp');
      }
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: /^Properties — / }).waitFor();
      await page.keyboard.press('Escape');

      // F10 opens the first menu on its first entry; Right goes on to the next menu; Escape hands the keys back.
      await list.focus();
      await page.keyboard.press('F10');
      const drop = page.locator('.menubar-drop');
      await drop.getByRole('menuitem', { name: 'Add URL…' }).waitFor();
      await until('the first entry to take the keys', async () => (await focusedEntry(page)) === 'Add URL…');
      await page.keyboard.press('ArrowRight');
      await page.locator('.menubar-label.open', { hasText: 'File' }).waitFor();
      await page.keyboard.press('Escape');
      await drop.waitFor({ state: 'detached' });
      await until(
        'the keys to go back to the list',
        async () => (await page.evaluate(() => document.activeElement?.getAttribute('role'))) === 'grid',
      );
      // Alt and the underlined letter open that menu; Enter on an entry with a submenu opens it on its first entry.
      assert.equal(await page.locator('.menubar-label', { hasText: 'View' }).locator('u').textContent(), 'V');
      await page.keyboard.press('Alt+v');
      await page.locator('.menubar-label.open', { hasText: 'View' }).waitFor();
      // The arrows move through the menu only once one of its entries has the focus, as with File above.
      await until('an entry of View to take the keys', async () => (await focusedEntry(page)) !== null);
      for (let i = 0; i < 5; i++) {
        if ((await focusedEntry(page)) === 'Toolbar style') break;
        await page.keyboard.press('ArrowDown');
      }
      await page.keyboard.press('Enter');
      await drop.getByRole('menuitemradio', { name: 'Large icons' }).waitFor();
      await until('the submenu to take the keys', async () => (await focusedEntry(page)) === 'Large icons');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await until('the toolbar style saved', () =>
        callsOf(b, 'patch_settings').some((c) => c.args.patch?.toolbarStyle === 'small'),
      );
      await page.screenshot({ path: join(screens, 'main-keyboard-menus.png') });
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the Scheduler makes a queue, saves its settings and orders its files; light and dark', async () => {
    for (const theme of ['light', 'nord']) {
      const b = await freshBridge(10, { theme });
      try {
        const w = await openMain(b);
        const { page } = w;
        await page.getByRole('button', { name: 'Scheduler' }).click();
        const dlg = page.getByRole('dialog', { name: 'Scheduler' });
        await dlg.waitFor();
        await dlg.getByRole('button', { name: 'New queue' }).click();
        await until('create_queue', () => callsOf(b, 'create_queue').length === 1);
        const made = b.main.queues[2];
        await dlg.getByRole('option', { name: 'New queue' }).waitFor();
        await dlg.getByRole('textbox', { name: 'Name:' }).fill('Nightly');
        const atOnce = dlg.locator('.form-row', { hasText: 'Files at once:' }).locator('input').first();
        await atOnce.fill('1');
        await dlg.getByText('Start at').click();
        await dlg.getByLabel('Sat').uncheck();
        await dlg.getByLabel('When done:').selectOption('shutdown');
        await page.screenshot({ path: join(screens, `scheduler-${theme}.png`) });
        await page.keyboard.press('Enter');
        await until('update_queue', () => callsOf(b, 'update_queue').length === 1);
        const q = callsOf(b, 'update_queue')[0].args.queue;
        assert.equal(q.id, made.id);
        assert.equal(q.name, 'Nightly');
        assert.equal(q.filesAtOnce, 1);
        assert.equal(q.schedule.startEnabled, true);
        assert.deepEqual(q.schedule.days, [0, 1, 2, 3, 4, 5]);
        assert.deepEqual(q.whenDone, { action: 'shutdown', force: false });
        await dlg.getByRole('option', { name: 'Nightly' }).waitFor();
        // Files: the main queue's items in order, moved with the buttons
        await dlg.getByRole('option', { name: 'Main download queue' }).click();
        await dlg.getByRole('tab', { name: /Files in the queue/ }).click();
        const items = dlg.locator('.sched-item');
        await items.first().waitFor();
        const before = await items.locator('.cell-text').allTextContents();
        await items.nth(1).click();
        await dlg.getByRole('button', { name: 'Move to top' }).click();
        await until('move_in_queue', () => callsOf(b, 'move_in_queue').length === 1);
        await until(
          'the new order',
          async () => (await items.locator('.cell-text').first().textContent()) === before[1],
        );
        await page.screenshot({ path: join(screens, `scheduler-files-${theme}.png`) });
        await dlg.getByRole('button', { name: 'Start now' }).click();
        await until('start_queue', () => callsOf(b, 'start_queue').length === 1);
        assert.deepEqual(callsOf(b, 'start_queue')[0].args, { id: 'main' });
        await page.getByText('Main download queue', { exact: true }).last().waitFor();
        await page.keyboard.press('Escape');
        await dlg.waitFor({ state: 'detached' });
        await page.locator('.sb-queues', { hasText: 'Main download queue' }).waitFor();
        assert.deepEqual(w.messages, []);
        await w.context.close();
      } finally {
        await b.close();
      }
    }
  });

  await test('the when-done countdown draws its bar and Cancel stops it', async () => {
    const b = await freshBridge(5);
    try {
      const w = await openMain(b);
      const { page } = w;
      b.broadcast('when-done-countdown', { secondsLeft: 30, queueName: 'Main download queue', action: 'shutdown' });
      const dlg = page.getByRole('dialog', { name: 'Downloads finished' });
      await dlg.waitFor();
      await dlg.getByText('The computer will shut down in 30 seconds.').waitFor();
      b.broadcast('when-done-countdown', { secondsLeft: 15, queueName: 'Main download queue', action: 'shutdown' });
      await dlg.getByText('The computer will shut down in 15 seconds.').waitFor();
      assert.equal(await dlg.locator('.pbar').getAttribute('aria-valuenow'), '50');
      await dlg.getByText('“Main download queue” has finished.').waitFor();
      await page.screenshot({ path: join(screens, 'main-countdown.png') });
      b.broadcast('when-done-countdown', { secondsLeft: 1, queueName: 'Nightly', action: 'exit' });
      await dlg.getByText('Jorv will quit in 1 second.').waitFor();
      await page.keyboard.press('Enter');
      await dlg.waitFor({ state: 'detached' });
      assert.equal(b.main.state.countdownCancels, 1);
      b.broadcast('when-done-countdown', { secondsLeft: 0, queueName: 'Nightly', action: null });
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a narrow window moves toolbar buttons into the » popup; the limiter toggles', async () => {
    const b = await freshBridge(5);
    try {
      const w = await openMain(b, { width: 640, height: 480 });
      const { page } = w;
      const more = page.getByRole('button', { name: 'More buttons' });
      await more.waitFor();
      await page.screenshot({ path: join(screens, 'main-narrow.png') });
      await more.click();
      await page.locator('.popup').getByRole('menuitem', { name: 'Browser' }).waitFor();
      await page.keyboard.press('Escape');
      await page.setViewportSize({ width: 1280, height: 600 });
      await more.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Browser', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Limiter: Off' }).click();
      await page.getByRole('button', { name: 'Limiter: 512 KB/s' }).waitFor();
      await page.getByText('Speed limiter on: 512 KB/s').waitFor();
      assert.deepEqual(
        callsOf(b, 'patch_settings').map((c) => c.args.patch),
        [{ speedLimitEnabled: true }],
      );
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the usage card is not shown by a program that sends no report', async () => {
    // The feedback prompt due at the start waits while the card is up: it shows once the card is ruled out.
    const b = await freshBridge(3, { usageStats: true, ui: { feedbackPrompt: Date.now() - 8 * 86_400_000 } });
    b.main.state.sendsStats = false;
    try {
      const w = await openMain(b);
      const { page } = w;
      await page.getByRole('dialog', { name: 'Feedback' }).waitFor({ timeout: 10000 });
      assert.equal(await page.getByRole('region', { name: 'Anonymous usage statistics' }).count(), 0);
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the prompts: the usage card, the feedback prompt and the extension prompt remember their answers', async () => {
    const b = await freshBridge(3, { usageStats: true });
    try {
      const w = await openMain(b);
      const { page } = w;
      const card = page.getByRole('region', { name: 'Anonymous usage statistics' });
      await card.waitFor();
      await card.getByText('the Linux version').waitFor();
      await page.screenshot({ path: join(screens, 'main-usage-card.png') });
      await card.getByRole('button', { name: 'OK' }).click();
      await card.waitFor({ state: 'detached' });
      await until('statsPrompt saved', () =>
        callsOf(b, 'patch_settings').some((c) => c.args.patch.ui?.statsPrompt === 'ok'),
      );
      await w.context.close();
    } finally {
      await b.close();
    }

    const eightDays = Date.now() - 8 * 86_400_000;
    const f = await freshBridge(3, { ui: { feedbackPrompt: eightDays } });
    try {
      const w = await openMain(f);
      const { page } = w;
      const dlg = page.getByRole('dialog', { name: 'Feedback' });
      await dlg.waitFor({ timeout: 6000 });
      await dlg.getByRole('switch', { name: "Don't show again" }).click();
      await page.screenshot({ path: join(screens, 'main-feedback.png') });
      await page.keyboard.press('Escape');
      await dlg.waitFor({ state: 'detached' });
      await until('feedbackPrompt never', () =>
        callsOf(f, 'patch_settings').some((c) => c.args.patch.ui?.feedbackPrompt === 'never'),
      );
      await w.context.close();
    } finally {
      await f.close();
    }

    const e = await freshBridge(3);
    e.main.state.integration = {
      extensionFound: false,
      browsers: [
        { id: 'firefox', detected: true },
        { id: 'chrome', detected: false },
      ],
    };
    try {
      const w = await openMain(e);
      const { page } = w;
      const dlg = page.getByRole('dialog', { name: 'Browser extension' });
      await dlg.waitFor({ timeout: 6000 });
      assert.equal(await dlg.getByRole('button', { name: 'Add to Chrome' }).count(), 0);
      await page.keyboard.press('Enter');
      await dlg.getByText('Waiting for the extension…').waitFor();
      assert.ok(e.platformOps.some((o) => o.op === 'open_url' && o.args.url.includes('addons.mozilla.org')));
      await page.keyboard.press('Escape');
      await dlg.waitFor({ state: 'detached' });
      await until('the snooze', () =>
        callsOf(e, 'patch_settings').some((c) => c.args.patch.ui?.extensionPromptSnooze > Date.now() + 2 * 86_400_000),
      );
      await w.context.close();
    } finally {
      await e.close();
    }
  });

  await test('menu actions, release requests and dropped links', async () => {
    const b = await freshBridge(4);
    try {
      const w = await openMain(b);
      const { page } = w;
      b.broadcast('menu-action', 'about');
      b.broadcast('menu-action', { action: 'about' });
      const about = page.getByRole('dialog', { name: 'About Jorv' });
      await about.getByText('Version 2.8').waitFor();
      assert.equal(await page.getByRole('dialog').count(), 1, 'About opens once');
      await page.screenshot({ path: join(screens, 'main-about.png') });
      b.broadcast('release-request', null);
      await b.handled(page);
      assert.equal(callsOf(b, 'release_main_window').length, 0, 'no release while a dialog is open');
      await page.keyboard.press('Escape');
      await about.waitFor({ state: 'detached' });
      b.broadcast('release-request', null);
      await until('release_main_window', () => callsOf(b, 'release_main_window').length === 1);

      b.broadcast('menu-action', 'stop-queue');
      await until('stop_queue', () => callsOf(b, 'stop_queue').length === 1);
      assert.deepEqual(callsOf(b, 'stop_queue')[0].args, { id: 'main' });
      // The application menu's Import…, Add Links from Files… and Export… reach their dialogs.
      const fileDialogs = () => b.platformOps.filter((o) => o.op === 'dialog_files');
      for (const action of ['import', 'add-from-files']) {
        const before = fileDialogs().length;
        b.broadcast('menu-action', action);
        await until(`the file dialog of ${action}`, () => fileDialogs().length === before + 1);
        assert.equal(fileDialogs().at(-1).args.title, 'Import links from files');
      }
      b.broadcast('menu-action', 'export');
      const exportDialog = page.getByRole('dialog', { name: 'Export download list' });
      await exportDialog.waitFor();
      await page.keyboard.press('Escape');
      await exportDialog.waitFor({ state: 'detached' });
      b.broadcast('menu-action', 'delete-completed');
      const confirm = page.getByRole('dialog', { name: 'Delete completed' });
      await confirm.getByText('Remove 1 completed download from the list? The files stay on disk.').waitFor();
      await page.keyboard.press('Enter');
      await page.getByText('Removed 1 completed download from the list.').waitFor();
      await page.getByText('3 in list').waitFor();

      const drop = async (text) =>
        page.evaluate((t) => {
          const dt = new DataTransfer();
          dt.setData('text/plain', t);
          document
            .querySelector('.dl-list')
            .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        }, text);
      await drop('get this: https://files.example.test/a.iso.');
      await until('new_pending_from_url', () => callsOf(b, 'new_pending_from_url').length === 1);
      assert.deepEqual(callsOf(b, 'new_pending_from_url')[0].args, {
        url: 'https://files.example.test/a.iso',
        extra: null,
      });
      await drop(
        [1, 2, 3, 4, 5].map((n) => `https://files.example.test/${n}.zip`).join('\n') +
          '\nhttps://files.example.test/1.zip',
      );
      await until('new_pending_links', () => callsOf(b, 'new_pending_links').length === 1);
      assert.equal(callsOf(b, 'new_pending_links')[0].args.urls.length, 5);
      assert.equal(callsOf(b, 'new_pending_links')[0].args.source, 'clipboard');
      assert.deepEqual(w.messages, []);
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a queue list from before New queue does not take the name being typed', async () => {
    const b = await freshBridge(3);
    try {
      const w = await openMain(b);
      const { page } = w;
      const older = structuredClone(b.commands.list_queues({}));
      const dlg = await openScheduler(b, page);
      await dlg.getByRole('button', { name: 'New queue' }).click();
      const name = dlg.getByRole('textbox', { name: 'Name:' });
      await until('the new queue chosen', async () => (await name.inputValue()) === 'New queue');
      await page.keyboard.type('Night');
      // The engine's lists can reach the page out of order: one without the new queue, then the current one.
      b.broadcast('queues-changed', older);
      await b.handled(page);
      b.broadcast('queues-changed', b.commands.list_queues({}));
      await b.handled(page);
      assert.equal(await name.inputValue(), 'Night');
      await dlg.getByRole('button', { name: 'Apply' }).click();
      await until('update_queue', () => callsOf(b, 'update_queue').length === 1);
      assert.equal(callsOf(b, 'update_queue')[0].args.queue.name, 'Night');
      await page.keyboard.press('Escape');
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test("typed digits set the Scheduler's times: 0445 is 04:45", async () => {
    const b = await freshBridge(3, { theme: 'light' });
    try {
      const w = await openMain(b);
      const { page } = w;
      const dlg = await openScheduler(b, page);
      await dlg.getByRole('option', { name: 'Main download queue' }).click();
      const start = dlg.getByLabel('Start time');
      await retype(start, '0445');
      const stop = dlg.getByLabel('Stop time');
      await retype(stop, '7:05');
      await start.focus();
      assert.equal(await stop.inputValue(), '07:05', 'leaving the field shows the time it holds');
      await page.screenshot({ path: join(screens, 'scheduler-typed-times.png') });
      await page.keyboard.press('Enter');
      await until('update_queue', () => callsOf(b, 'update_queue').length === 1);
      const q = callsOf(b, 'update_queue')[0].args.queue;
      assert.equal(q.schedule.startTime, '04:45');
      assert.equal(q.schedule.stopTime, '07:05');
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test("a date typed into the Scheduler's Once on is the date saved, in the form it was typed in", async () => {
    const b = await freshBridge(3, { theme: 'light' });
    try {
      const w = await openMain(b);
      const { page } = w;
      const dlg = await openScheduler(b, page);
      await dlg.getByRole('option', { name: 'Main download queue' }).click();
      await page.screenshot({ path: join(screens, 'scheduler-date-disabled.png') });
      await dlg.getByLabel('Once on').check();
      const date = dlg.getByLabel('Date', { exact: true });
      await retype(date, '15012027');
      await dlg.getByLabel('Start time').focus();
      assert.equal(await date.inputValue(), '15/01/2027', 'leaving the field shows the date in the British order');
      await page.screenshot({ path: join(screens, 'scheduler-typed-date.png') });
      await retype(date, '2027-02-30');
      await dlg.getByLabel('Start time').focus();
      assert.equal(await date.inputValue(), '15/01/2027', 'a date that is none leaves the one it had');
      // So does a time: "240" on the way to "2400" is no time to keep.
      const start = dlg.getByLabel('Start time');
      const startWas = await start.inputValue();
      await retype(start, '2400');
      await date.focus();
      assert.equal(await start.inputValue(), startWas, 'a time that is none leaves the one it had');
      await start.focus();
      await page.keyboard.press('Enter');
      await until('update_queue', () => callsOf(b, 'update_queue').length === 1);
      const q = callsOf(b, 'update_queue')[0].args.queue;
      assert.equal(q.schedule.mode, 'once');
      assert.equal(q.schedule.onceDate, '2027-01-15');
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('a queue that waits for its start time says so, and its stopped rows read Queued', async () => {
    const b = await freshBridge(8, { theme: 'light' });
    try {
      const main = b.main.queues.find((q) => q.id === 'main');
      const id = main.items[0];
      Object.assign(b.downloads.get(id), { status: 'stopped', size: 4096, downloaded: 0, error: null });
      const w = await openMain(b);
      const { page } = w;
      const cell = page.locator(`.dl-row[data-id="${id}"] .col-status`);
      await until('the stopped row', async () => (await cell.textContent()).includes('Stopped'));
      main.schedule = { startEnabled: true, startTime: '04:45', stopEnabled: false, stopTime: '07:00', days: [] };
      b.main.queuesChanged();
      await page.locator('.sb-queues', { hasText: 'Main download queue waits until 04:45' }).waitFor();
      const node = page.locator('.side-node[data-node="queue:main"] .side-wait');
      assert.equal(await node.textContent(), '04:45');
      assert.equal(await node.getAttribute('title'), 'Main download queue waits until 04:45');
      await until('the row reads Queued', async () => (await cell.textContent()).includes('Queued'));
      await page.screenshot({ path: join(screens, 'queue-waits.png') });
      // Started, the queue no longer waits: its status is its name among the running ones.
      main.running = true;
      b.main.queuesChanged();
      await until(
        'running',
        async () => (await page.locator('.sb-queues').textContent()).trim() === 'Main download queue',
      );
      assert.equal(await page.locator('.side-node[data-node="queue:main"] .side-wait').count(), 0);
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test("a toolbar button's tooltip hides when its menu or dialog opens, and comes back after the pointer leaves", async () => {
    const b = await freshBridge(3, { theme: 'light' });
    try {
      const w = await openMain(b);
      const { page } = w;
      // The tooltip the window shows is the title of what is under the pointer.
      const tipAt = (x, y) =>
        page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y)?.closest('[title]')?.getAttribute('title') ?? null,
          [x, y],
        );
      for (const [name, tip, opened] of [
        ['Start Queue', 'Start a queue', () => page.locator('[role=menu]').first().waitFor()],
        ['Scheduler', 'Queues and schedules', () => page.getByRole('dialog', { name: 'Scheduler' }).waitFor()],
      ]) {
        const button = page.getByRole('button', { name, exact: true });
        const box = await button.boundingBox();
        const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
        await page.mouse.move(x, y);
        assert.equal(await tipAt(x, y), tip, name);
        await page.mouse.click(x, y);
        await opened();
        await page.screenshot({ path: join(screens, `tooltip-${name.replace(' ', '-')}.png`) });
        assert.notEqual(await tipAt(x, y), tip, `${name}: its tooltip over what it opened`);
        await page.keyboard.press('Escape');
        await page.mouse.move(x, y + 300);
        await page.mouse.move(x, y);
        await until(`${name}'s tooltip back`, async () => (await tipAt(x, y)) === tip);
      }
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the Scheduler used with the keyboard alone', async () => {
    const b = await freshBridge(6, { theme: 'dark' });
    try {
      const w = await openMain(b);
      const { page } = w;
      const dlg = await openScheduler(b, page);
      // Tab to the queue list, move down to the sync queue, then tab to the fields
      const focused = () =>
        page.evaluate(
          () =>
            document.activeElement?.getAttribute('aria-label') ||
            document.activeElement?.textContent?.trim().slice(0, 40),
        );
      for (let i = 0; i < 30 && (await focused()) !== 'Main download queue'; i++)
        await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('ArrowDown');
      await until('the sync queue', async () => (await focused()) === 'Synchronization queue').catch(async (e) => {
        console.log(await focused(), await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 300)));
        throw e;
      });
      await dlg.getByRole('textbox', { name: 'Name:' }).waitFor();
      assert.equal(
        await dlg.getByRole('textbox', { name: 'Name:' }).isDisabled(),
        true,
        'a built-in queue keeps its name',
      );
      for (
        let i = 0;
        i < 20 &&
        !(await page.evaluate(() => document.activeElement?.closest('.form-row')?.textContent?.includes('Retries')));
        i++
      )
        await page.keyboard.press('Tab');
      await page.keyboard.press('Control+a');
      await page.keyboard.type('3');
      await page.keyboard.press('Enter');
      await until('update_queue', () => callsOf(b, 'update_queue').length === 1);
      const q = callsOf(b, 'update_queue')[0].args.queue;
      assert.equal(q.id, 'sync');
      assert.ok(q.filesAtOnce === 3 || q.maxRetries === 3, JSON.stringify(q));
      assert.equal(q.syncEveryMinutes, 60);
      await page.screenshot({ path: join(screens, 'scheduler-keyboard-dark.png') });
      await page.keyboard.press('Escape');
      await dlg.waitFor({ state: 'detached' });
      await w.context.close();
    } finally {
      await b.close();
    }
  });

  await test('the column menu shows and hides columns and resets them; the toolbar style and sidebar toggle from View', async () => {
    const b = await freshBridge(4);
    try {
      const w = await openMain(b);
      const { page } = w;
      await page.getByRole('columnheader', { name: 'Size' }).click({ button: 'right' });
      const menu = page.locator('.popup');
      assert.equal(
        await menu.getByRole('menuitemcheckbox', { name: 'File Name' }).getAttribute('aria-disabled'),
        'true',
      );
      await menu.getByRole('menuitemcheckbox', { name: 'Description' }).click();
      await page.getByRole('columnheader', { name: 'Description' }).waitFor();
      assert.equal(
        await menu.getByRole('menuitemcheckbox', { name: 'Description' }).getAttribute('aria-checked'),
        'true',
        'the menu stays open, redrawn',
      );
      await menu.getByRole('menuitemcheckbox', { name: 'Queue' }).click();
      await page.getByRole('columnheader', { name: 'Queue' }).waitFor({ state: 'detached' });
      await menu.getByRole('menuitem', { name: 'Reset columns' }).click();
      await page.getByRole('columnheader', { name: 'Queue' }).waitFor();
      await page.getByRole('columnheader', { name: 'Description' }).waitFor({ state: 'detached' });
      await until('the layout saved', () =>
        callsOf(b, 'patch_settings').some((c) => Array.isArray(c.args.patch.ui?.columns)),
      );

      await page.getByRole('button', { name: 'View' }).click();
      await page.getByRole('menuitem', { name: 'Toolbar style' }).hover();
      await page.getByRole('menuitemradio', { name: 'Small icons' }).click();
      await until('toolbarStyle', () =>
        callsOf(b, 'patch_settings').some((c) => c.args.patch.toolbarStyle === 'small'),
      );
      await page.locator('.toolbar.style-small').waitFor();
      assert.equal(
        await page.locator('.toolbar .tb-btn[aria-label="Scheduler"] .tb-label').count(),
        0,
        'small icons carry no labels',
      );
      await page.screenshot({ path: join(screens, 'main-small-toolbar.png') });
      await page.getByRole('button', { name: 'View' }).click();
      await page.getByRole('menuitemcheckbox', { name: 'Categories panel' }).click();
      await page.locator('.sidebar').waitFor({ state: 'detached' });
      await w.context.close();
    } finally {
      await b.close();
    }
  });
} finally {
  await browser.close();
}

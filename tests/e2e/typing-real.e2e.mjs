// Windows used at full speed with the keyboard against the real program: `jorv --headless --http-bridge` on a
// temporary home, nginx on 127.0.0.1, Debian's chromium. The test plays the window host: it applies the sizes
// the program gives a window to the page's viewport, as the desktop would. Keys are pressed without pauses, the
// way a quick typist or a pasted text arrives, so that nothing may depend on a frame being drawn between keys.
// Usage: node typing-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { answeredWith, arg, launchChromium, nextTurn, startJorv, startNginx, tempHome, until } from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const pagesDir = resolve(arg('pages'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

const { tmp, home, env, dataDir } = tempHome('jorv-typing-');
mkdirSync(join(home, 'Downloads'), { recursive: true });
const web = await startNginx(tmp, {
  files: { 'slow/long.bin': randomBytes(4 << 20), 'sized.bin': randomBytes(123456) },
  server: 'location /slow/ { limit_rate 40k; }',
});

// A server that answers only once the test lets it, so that File Info's content grows while the user is
// already in its menu, however long the window took to get there. Its answer is a web page, which File Info
// warns of in a banner of its own: the content surely grows.
const lateBody = Buffer.from(`<!doctype html><title>Later</title>${'<p>x</p>'.repeat(400)}`);
let releaseLate;
const lateGate = new Promise((r) => (releaseLate = r));
const late = createServer((req, res) =>
  lateGate.then(() => {
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Length': lateBody.length,
      'Accept-Ranges': 'bytes',
    });
    res.end(req.method === 'HEAD' ? undefined : lateBody);
  }),
);
await new Promise((r) => late.listen(0, '127.0.0.1', r));

const jorv = await startJorv(jorvPath, { env, dataDir, args: ['--pages', pagesDir] });
const { control, call } = jorv;
// No offers from the clipboard: the test puts addresses there.
await call('patch_settings', {
  patch: {
    monitorClipboard: false,
    ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' },
  },
});

const browser = await launchChromium();

/** Loads the window's page at the window's size as the window host would, and follows the sizes set for it. */
async function openedWindow(label) {
  const open = await until(`open ${label}`, () => control.find((c) => c.type === 'open' && c.label === label));
  const viewport = { width: open.width, height: open.height };
  // The screen of a desktop: a page caps its window's height by the screen's, which is otherwise the viewport.
  const context = await browser.newContext({ viewport, screen: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  const sizes = [];
  let seen = control.length;
  const follow = setInterval(() => {
    for (; seen < control.length; seen++) {
      const c = control[seen];
      if (c.type !== 'size' || c.label !== label) continue;
      sizes.push(c);
      void page.setViewportSize({ width: c.width, height: c.height }).catch(() => {});
    }
  }, 10);
  // A case that fails before close() must not keep the script from ending.
  follow.unref();
  await page.goto(open.url);
  return {
    page,
    errors,
    sizes,
    /** A resize by the user, which the program does not ask for. */
    userResize: (w, h) => page.setViewportSize({ width: w, height: h }),
    async close() {
      clearInterval(follow);
      await context.close();
    },
  };
}
const closed = (label) =>
  until(`${label} to close`, () => control.find((c) => (c.type === 'hide' || c.type === 'close') && c.label === label));
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? '');

try {
  await test('File Info: the Later menu opened by the keyboard stays open while the window fits its height, and picks the queue', async () => {
    const id = await call('new_pending_from_url', { url: `http://127.0.0.1:${late.address().port}/later.bin` });
    const label = `fileinfo-${id}`;
    const w = await openedWindow(label);
    const { page } = w;
    const later = page.getByRole('button', { name: 'Later' });
    // Opened as soon as it can be: the probe's answer makes the content taller a little later.
    await until('Later to be enabled', async () => (await later.count()) > 0 && (await later.isEnabled()), 10000);
    await later.focus();
    const before = w.sizes.length;
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    releaseLate();
    const sizesBefore = JSON.stringify(w.sizes);
    await until('the window to fit its content', () => w.sizes.length > before, 30000).catch(async (e) => {
      const shown = (await page.locator('body').innerText()).replace(/\s+/g, ' ');
      throw new Error(
        `${e.message} (sizes before the menu: ${sizesBefore}; after: ${JSON.stringify(w.sizes)}; ` +
          `viewport ${await page.evaluate(() => window.innerHeight)}; the window shows: ${shown})`,
      );
    });
    // The page has taken the size and handled its resize (a frame comes after that).
    await until(
      'the page to take the fitted size',
      async () => (await page.evaluate(() => window.innerHeight)) === w.sizes.at(-1).height,
    );
    await nextTurn(page);
    assert.ok(await menu.isVisible(), 'the menu closed when the window fitted its height');
    assert.equal(await page.evaluate(() => window.innerHeight), w.sizes.at(-1).height);
    await page.screenshot({ path: join(screens, 'typing-fileinfo-later.png') });
    // A resize by the user still closes it.
    await w.userResize(620, 500);
    await until('the menu to close on a resize by the user', async () => (await menu.count()) === 0, 15000);
    await later.focus();
    await page.keyboard.press('Enter');
    await menu.waitFor();
    // The menu takes the focus once it has been drawn, which a busy machine may do a little after it shows.
    await until('the first item to take the focus', async () =>
      /Add to “Main download queue”/.test(await focusedText(page)),
    );
    await page.keyboard.press('Enter');
    await closed(label);
    const d = await until('the added download', async () =>
      (await call('list_downloads')).find((x) => x.url.endsWith('/later.bin')),
    );
    assert.equal(d.queueId, 'main');
    assert.deepEqual(w.errors, []);
    await w.close();
  });

  await test('File Info: a folder typed key by key stays as typed, an address edited back is checked again, and Later keeps the size', async () => {
    const address = web.url('sized.bin');
    const id = await call('new_pending_from_url', { url: address });
    const label = `fileinfo-${id}`;
    const w = await openedWindow(label);
    const { page } = w;
    const later = page.getByRole('button', { name: 'Later' });
    await until('the probe to answer', async () => (await later.count()) > 0 && (await later.isEnabled()), 15000);
    const folder = page.getByLabel('Save to');
    const target = join(tmp, 'typed', 'sub dir');
    await folder.focus();
    await page.keyboard.press('Control+a');
    await page.keyboard.type(`${target}/`);
    assert.equal(await folder.inputValue(), `${target}/`);
    assert.equal(await page.getByLabel('File name').inputValue(), 'sized.bin');

    const field = page.getByLabel('Address');
    const problem = page.locator('.fi-messages .banner');
    await field.focus();
    await page.keyboard.press('Control+a');
    await page.keyboard.type(web.url('missing.bin'));
    await problem.first().waitFor({ timeout: 15000 });
    await page.keyboard.press('Control+a');
    await page.keyboard.type(address);
    await until('the warning of the other address to go', async () => (await problem.count()) === 0, 15000);
    await until('the probe to answer', () => later.isEnabled(), 15000);
    assert.equal(await folder.inputValue(), `${target}/`);
    await page.screenshot({ path: join(screens, 'typing-fileinfo-fields.png') });

    await later.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: "Don't add to a queue" }).click();
    await closed(label);
    const d = await until('the added download', async () =>
      (await call('list_downloads')).find((x) => x.url === address),
    );
    assert.deepEqual([d.saveDir, d.fileName, d.size, d.status], [target, 'sized.bin', 123456, 'stopped']);
    assert.deepEqual(w.errors, []);
    await w.close();
  });

  const main = await openedWindow('main');
  const { page } = main;
  await page.getByRole('button', { name: 'Options', exact: true }).first().waitFor({ timeout: 15000 });
  const dialogClosed = (dlg) => until('the dialog to close', async () => (await dlg.count()) === 0);

  await test('Add URL: keys typed as the clipboard address arrives replace it and none is lost', async () => {
    const typed = 'https://typed.example/one.bin';
    for (let round = 0; round < 5; round++) {
      await jorv.request(
        'POST',
        '/control/clipboard',
        { 'X-Jorv-Token': jorv.token },
        JSON.stringify(`https://clip.example/${round}.zip`),
      );
      // The clipboard answers when the test lets it, so the keys can follow the filled field at once.
      let release;
      const held = new Promise((r) => (release = r));
      await page.route('**/ipc/read_clipboard_text', async (route) => {
        await held;
        await route.continue();
      });
      await page.keyboard.press('Control+n');
      const dlg = page.getByRole('dialog', { name: 'Add URL' });
      await dlg.waitFor();
      release();
      // Waited for in the page, so the keys follow the filled field within a frame.
      await page.evaluate(
        () =>
          new Promise((filled) => {
            const look = () =>
              /clip\.example/.test(document.activeElement?.value ?? '') ? filled() : setTimeout(look, 0);
            look();
          }),
      );
      await page.keyboard.type(typed);
      const value = await dlg.getByRole('textbox').first().inputValue();
      await page.unroute('**/ipc/read_clipboard_text');
      await page.keyboard.press('Escape');
      await dialogClosed(dlg);
      assert.equal(value, typed, `round ${round}`);
    }
  });

  await test('Options: numbers typed at full speed are saved whole', async () => {
    await page.keyboard.press('Control+Comma');
    const dlg = page.getByRole('dialog', { name: 'Options' });
    await dlg.waitFor();
    await dlg
      .getByRole('navigation', { name: 'Options' })
      .getByRole('button', { name: 'Downloads', exact: true })
      .click();
    const field = (name) => dlg.getByRole('group', { name, exact: true }).getByRole('spinbutton');
    const shown = [];
    for (const [name, text] of [
      ['Retries', '250'],
      ['Wait between retries', '300'],
      ['Connection timeout', '120'],
    ]) {
      await field(name).focus();
      await page.keyboard.press('Control+a');
      await page.keyboard.type(text);
      await page.keyboard.press('Tab');
      shown.push(await field(name).inputValue());
    }
    await dlg.getByRole('button', { name: 'OK' }).click();
    await dialogClosed(dlg);
    assert.deepEqual(shown, ['250', '300', '120']);
    const s = await call('get_settings');
    assert.deepEqual([s.maxRetries, s.retryDelaySecs, s.timeoutSecs], [250, 300, 120]);
  });

  await test('Scheduler: after New queue the name takes the next keys, so a second Space makes no second queue', async () => {
    await page.getByRole('button', { name: 'Scheduler', exact: true }).first().click();
    const dlg = page.getByRole('dialog', { name: 'Scheduler' });
    await dlg.waitFor();
    const seen = [];
    const creates = [];
    page.on('request', (r) => r.url().endsWith('/ipc/create_queue') && creates.push(r));
    for (const name of ['Night', 'Day', 'Weekend']) {
      const before = (await call('list_queues')).length;
      const shown = await dlg.getByRole('listbox', { name: 'Queues' }).getByRole('option').count();
      await dlg.getByRole('button', { name: 'New queue' }).focus();
      const asked = creates.length;
      await page.keyboard.press('Space');
      // The next keys follow as soon as the new queue is drawn as the chosen one, as a quick typist's would.
      await page.evaluate(
        (shown) =>
          new Promise((drawn) => {
            const queues = () => [...document.querySelectorAll('[role=listbox] [role=option]')];
            const look = () =>
              queues().length > shown && queues().at(-1).getAttribute('aria-selected') === 'true'
                ? drawn()
                : setTimeout(look, 0);
            look();
          }),
        shown,
      );
      await page.keyboard.type(` ${name}`);
      // Every key has been handled once the name shows it (or a second queue was asked for), and a queue asked
      // for meanwhile is made once its request has been answered.
      await until(
        `${name} in the name field`,
        async () => creates.length > asked + 1 || (await dlg.locator('.sched-name').inputValue()).endsWith(name),
      );
      await nextTurn(page);
      await Promise.all(
        creates.map(async (r) => {
          const answer = await r.response();
          if (answer) await answeredWith(page, answer);
        }),
      );
      const made = (await call('list_queues')).length - before;
      const typed = await dlg.locator('.sched-name').inputValue();
      seen.push({ made, name: typed.trim() });
      if (made !== 1) break;
      await dlg.getByRole('button', { name: 'Apply' }).click();
      await until(
        `${name} to be saved`,
        async () => (await call('list_queues')).some((q) => q.name.trim() === typed.trim()),
        5000,
      );
    }
    await page.screenshot({ path: join(screens, 'typing-scheduler.png') });
    await page.keyboard.press('Escape');
    await dialogClosed(dlg);
    assert.deepEqual(
      seen,
      ['Night', 'Day', 'Weekend'].map((name) => ({ made: 1, name })),
    );
  });

  await test('the progress bar of a running download is read once', async () => {
    await call('add_download', { req: { url: web.url('slow/long.bin'), startNow: true } });
    const bar = page.locator('.dl-row', { hasText: 'long.bin' }).getByRole('progressbar');
    await until('a label on the bar', async () => (await bar.count()) > 0 && /\d%/.test(await bar.innerText()), 20000);
    const snapshot = await bar.ariaSnapshot();
    const percents = snapshot.match(/\d+(?:\.\d+)?%/g) ?? [];
    assert.equal(percents.length, 1, snapshot);
  });

  await test('the list headers show their whole text at their width, in English and in longer languages', async () => {
    const LONG = {
      de: {
        'File Name': 'Dateiname',
        Queue: 'Warteschlange',
        Size: 'Größe',
        Status: 'Status',
        'Time Left': 'Verbleibende Zeit',
        'Transfer Rate': 'Übertragungsrate',
        'Last Try Date': 'Letzter Versuch',
      },
      ru: {
        'File Name': 'Имя файла',
        Queue: 'Очередь',
        Size: 'Размер',
        Status: 'Состояние',
        'Time Left': 'Осталось времени',
        'Transfer Rate': 'Скорость передачи',
        'Last Try Date': 'Дата последней попытки',
      },
    };
    const cut = () =>
      page
        .locator('.dl-hcell .cell-text')
        .evaluateAll((texts) =>
          texts
            .filter((t) => t.scrollWidth > t.clientWidth)
            .map((t) => `${t.textContent} (${t.clientWidth} of ${t.scrollWidth} px)`),
        );
    assert.deepEqual(await cut(), []);
    await page.screenshot({ path: join(screens, 'typing-headers-en.png') });
    for (const [code, table] of Object.entries(LONG)) {
      // The tables are served as the page would load them; they are being written elsewhere, these are long ones.
      await page.route(new RegExp(`/assets/${code}-[^/]*\\.js$`), (route) =>
        route.fulfill({ contentType: 'text/javascript', body: `export default ${JSON.stringify(table)};` }),
      );
      await call('patch_settings', { patch: { language: code } });
      await page.reload();
      await page.getByRole('columnheader', { name: table['Transfer Rate'] }).waitFor({ timeout: 15000 });
      assert.deepEqual(await cut(), [], code);
      await page.screenshot({ path: join(screens, `typing-headers-${code}.png`) });
    }
    // A column the user makes narrower than its header shows the whole header on hover.
    const column = page.getByRole('columnheader', { name: LONG.ru['Time Left'] });
    const grip = await column.locator('.col-grip').boundingBox();
    await page.mouse.move(grip.x + 3, grip.y + 10);
    await page.mouse.down();
    await page.mouse.move(grip.x - 60, grip.y + 10, { steps: 4 });
    await page.mouse.up();
    const narrowed = await cut();
    assert.ok(narrowed.length === 1 && narrowed[0].startsWith(LONG.ru['Time Left']), narrowed.join());
    assert.equal(await column.getAttribute('title'), LONG.ru['Time Left']);
    await call('patch_settings', { patch: { language: 'en' } });
  });
  await main.close();
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  late.closeAllConnections();
  late.close();
  rmSync(tmp, { recursive: true, force: true });
}

// Link files in the main window against the real program behind its HTTP test bridge: the Export download
// list dialog used with the keys in its three formats, "Import list…" and the Batch dialog's "From a file…"
// with a seeded dialog answer, and files dropped on the window (a folder, a file over 100 MB, a real list).
// Usage: node linkfiles-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

const { tmp, screens, step, until, start } = realScript('jorv-linkfiles-', { patience: 15000 });
const downloads = join(tmp, 'downloads');
const lists = join(tmp, 'lists');
mkdirSync(downloads, { recursive: true });
mkdirSync(lists, { recursive: true });

const web = await startNginx(tmp, { files: { 'a.bin': Buffer.alloc(10), 'b.bin': Buffer.alloc(10) } });
const jorv = await start();
const { control, call } = jorv;
const { seedDialog } = jorv;
const linksWindows = () => control.filter((c) => c.type === 'open' && /^links-\d+$/.test(c.label));
/** The links window that opens after `seen` of them, and its list. */
async function nextLinksWindow(seen) {
  const open = await until('a links window', () => linksWindows()[seen]);
  return call('get_pending_links', { id: Number(open.label.slice('links-'.length)) });
}

const browser = await launchChromium();
let page;
const toast = (text) => page.locator('.toast', { hasText: text });

try {
  await step('the main window loads with two downloads', async () => {
    for (const name of ['a.bin', 'b.bin'])
      await call('add_download', { req: { url: web.url(name), saveDir: downloads, startNow: false } });
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    await call('patch_settings', {
      patch: { ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' } },
    });
    page = await (await browser.newContext({ viewport: { width: 1180, height: 720 } })).newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(open.url);
    await page.locator('.dl-row').nth(1).waitFor();
    assert.deepEqual(problems, []);
  });

  const exportWithKeys = async (arrows, path) => {
    await page.getByRole('button', { name: 'File' }).click();
    await page.getByRole('menuitem', { name: 'Export list…' }).click();
    const dlg = page.getByRole('dialog', { name: 'Export download list' });
    await dlg.waitFor();
    // The path field has the focus; the format radios are reached with Shift+Tab and chosen with arrows.
    await page.keyboard.type(path);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    for (let i = 0; i < arrows; i++) await page.keyboard.press('ArrowDown');
    return dlg;
  };

  await step('Export list… writes the three formats, chosen with the keys', async () => {
    let dlg = await exportWithKeys(0, join(lists, 'plain'));
    assert.equal(await dlg.getByLabel('All downloads (2)').isChecked(), true);
    assert.equal(await dlg.getByLabel('Selected downloads (0)').isDisabled(), true);
    await page.screenshot({ path: join(screens, 'export-dialog.png') });
    await page.keyboard.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await toast('Exported 2 downloads.').waitFor();
    assert.equal(readFileSync(join(lists, 'plain.txt'), 'utf8'), `${web.url('a.bin')}\n${web.url('b.bin')}\n`);

    dlg = await exportWithKeys(1, join(lists, 'list'));
    assert.equal(await dlg.getByLabel('EF2 list (.ef2)').isChecked(), true);
    await page.keyboard.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await until('list.ef2', () => readFileSync(join(lists, 'list.ef2'), 'utf8'));
    assert.equal(
      readFileSync(join(lists, 'list.ef2'), 'utf8'),
      `<\r\n${web.url('a.bin')}\r\n>\r\n<\r\n${web.url('b.bin')}\r\n>\r\n`,
    );

    // One download selected: the dialog offers it first; a name with an extension keeps it.
    await page.locator('.dl-row').first().click();
    dlg = await exportWithKeys(2, join(lists, 'chosen.txt'));
    assert.equal(await dlg.getByLabel('Selected downloads (1)').isChecked(), true);
    await page.keyboard.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await toast('Exported 1 download.').waitFor();
    const json = JSON.parse(readFileSync(join(lists, 'chosen.txt'), 'utf8'));
    assert.deepEqual(Object.keys(json), ['app', 'version', 'downloads']);
    assert.equal(json.downloads.length, 1);
  });

  await step('Import list… with a seeded answer opens the links window', async () => {
    const seen = linksWindows().length;
    await seedDialog([join(lists, 'list.ef2')]);
    await page.getByRole('button', { name: 'File' }).click();
    await page.getByRole('menuitem', { name: 'Import list…' }).click();
    const list = await nextLinksWindow(seen);
    assert.equal(list.source, 'import');
    assert.deepEqual(
      list.links.map((l) => l.url),
      [web.url('a.bin'), web.url('b.bin')],
    );
    assert.equal(await toast('Import failed').count(), 0);
  });

  await step("the Batch dialog's From a file… imports and closes the dialog", async () => {
    const seen = linksWindows().length;
    writeFileSync(join(lists, 'page.html'), `<a href="${web.url('b.bin')}">the b file</a>`);
    await seedDialog([join(lists, 'page.html')]);
    await page.getByRole('button', { name: 'Tasks' }).click();
    await page.getByRole('menuitem', { name: 'Add batch download…' }).click();
    const dlg = page.getByRole('dialog', { name: 'Batch download' });
    await dlg.getByRole('button', { name: 'From a file…' }).click();
    await dlg.waitFor({ state: 'detached' });
    const list = await nextLinksWindow(seen);
    assert.deepEqual(
      list.links.map((l) => [l.url, l.text]),
      [[web.url('b.bin'), 'the b file']],
    );
  });

  await step('dropped files: a folder and a file over 100 MB are reported, the list is imported', async () => {
    const seen = linksWindows().length;
    const ef2 = readFileSync(join(lists, 'list.ef2'), 'utf8');
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([], 'music'));
      dt.items.add(new File([new Uint8Array(104_857_601)], 'huge.txt'));
      dt.items.add(new File([text], 'list.ef2'));
      // A folder is known to the page only by its entry; a made-up drop has none, so the first item answers
      // as the browser does for a dropped folder.
      const real = DataTransferItem.prototype.webkitGetAsEntry;
      DataTransferItem.prototype.webkitGetAsEntry = function () {
        return this.getAsFile()?.name === 'music' ? { name: 'music', isDirectory: true } : real.call(this);
      };
      document
        .querySelector('.main-window')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      DataTransferItem.prototype.webkitGetAsEntry = real;
    }, ef2);
    await toast('music is a folder, not a file.').waitFor();
    await toast('huge.txt is larger than 100 MB, the most Jorv reads for links.').waitFor();
    const list = await nextLinksWindow(seen);
    assert.equal(list.source, 'import');
    assert.deepEqual(
      list.links.map((l) => l.url),
      [web.url('a.bin'), web.url('b.bin')],
    );
    await page.screenshot({ path: join(screens, 'dropped-files.png') });
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

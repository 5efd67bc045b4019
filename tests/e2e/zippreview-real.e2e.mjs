// The ZIP preview dialog against the real program behind its HTTP test bridge: an archive made at test time,
// half downloaded from nginx and paused, is listed from the server through "Preview ZIP contents…"; the
// spinner, the tree, sorting, the filter, the keys, collapse and expand and the status line; a light and a
// dark screenshot; a server without ranges shows its error in the dialog; and an archive of more entries
// than a listing answers with says in the dialog that its list was cut.
// Usage: node zippreview-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

const { tmp, home, env, screens, step, until, start } = realScript('jorv-zip-', { patience: 15000 });
env.XDG_DOWNLOAD_DIR = join(home, 'Downloads');
mkdirSync(env.XDG_DOWNLOAD_DIR, { recursive: true });
const downloads = env.XDG_DOWNLOAD_DIR;

// The archive: one top folder holding 40 random (incompressible) parts, a text that packs well, and a folder
// of its own; 4 MB in all.
const made = spawnSync('python3', [
  '-c',
  `import zipfile,random,sys
r=random.Random(3)
with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:
  for i in range(40):
    z.writestr('release/parts/part%02d.bin'%i, r.randbytes(100000))
  z.writestr('release/readme.txt', b'read me '*20000)
  z.writestr('release/docs/guide.pdf', r.randbytes(30000))
`,
  join(tmp, 'archive.zip'),
]);
assert.equal(made.status, 0, String(made.stderr));
const archive = readFileSync(join(tmp, 'archive.zip'));
// One entry more than a listing answers with.
const crowded = spawnSync('python3', [
  '-c',
  `import zipfile,sys
with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED) as z:
  for i in range(100001):
    z.writestr('f%d'%i, b'')
`,
  join(tmp, 'crowded.zip'),
]);
assert.equal(crowded.status, 0, String(crowded.stderr));
const web = await startNginx(tmp, {
  files: {
    'ranged/archive.zip': archive,
    'plain/single.zip': archive,
    'fast/crowded.zip': readFileSync(join(tmp, 'crowded.zip')),
  },
  rate: '256k',
  server: 'location /plain/ { max_ranges 0; }\n    location /fast/ { limit_rate 0; }',
});

const jorv = await start();
const { control, call } = jorv;
const browser = await launchChromium();
let page;
const dialog = () => page.getByRole('dialog', { name: /^Contents of / });
// Only the rows in view are drawn; the table tells how many there are.
const rowCount = async () => Number(await dialog().getByRole('treegrid').getAttribute('aria-rowcount'));
const rowNames = async () => (await dialog().locator('.zp-row .zp-label').allTextContents()).map((s) => s.trim());

/** Adds a download, lets it fetch a tenth of the archive and pauses it. */
async function halfway(url) {
  const id = await call('add_download', { req: { url, saveDir: downloads, startNow: true } });
  await until(
    'a tenth of the archive',
    async () => (await call('get_download', { id })).downloaded > archive.length / 10,
    30000,
  );
  await call('pause_downloads', { ids: [id] });
  await until('the download to stop', async () => (await call('get_download', { id })).status === 'stopped');
  return id;
}

async function openPreview(name) {
  const row = page.locator('.dl-row', { has: page.locator('.col-name', { hasText: name }) });
  await row.click({ button: 'right' });
  await page.getByText('Preview ZIP contents…', { exact: true }).click();
  await dialog().waitFor();
}

try {
  await step('the main window loads from the real program', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    await call('patch_settings', {
      patch: { ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' } },
    });
    page = await (await browser.newContext({ viewport: { width: 1100, height: 720 } })).newPage();
    await page.goto(open.url);
    await page.getByText('No downloads yet. Use Add URL or drop a link here.').waitFor();
  });

  let id;
  await step('"Preview ZIP contents…" on a partly downloaded archive shows the spinner, then the tree', async () => {
    id = await halfway(web.url('ranged/archive.zip'));
    const before = readdirSync(downloads).sort();
    // The listing is held back a moment so that the wait can be seen.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/ipc/zip_preview', async (route) => {
      await held;
      await route.continue();
    });
    await openPreview('archive.zip');
    await dialog().getByText("Reading the archive's table of contents…").waitFor();
    assert.equal(await dialog().getByPlaceholder('Find in the archive').isDisabled(), true);
    await page.screenshot({ path: join(screens, 'zip-preview-loading.png') });
    release();
    await dialog().locator('.zp-row').first().waitFor();
    await page.unroute('**/ipc/zip_preview');
    // The lone top folder is open: its folders first, then its files.
    assert.deepEqual(await rowNames(), ['release', 'docs', 'parts', 'readme.txt']);
    await dialog()
      .getByText(/^ZIP archive — 4\.\d\d MB$/)
      .waitFor();
    const status = dialog().getByTestId('zip-status');
    assert.match(await status.textContent(), /^42 files, 3 folders {2}· {2}4\.\d\d MB → \d\.\d\d MB \(\d+% smaller\)$/);
    assert.deepEqual(readdirSync(downloads).sort(), before);
    assert.equal((await call('get_download', { id })).status, 'stopped');
    await page.screenshot({ path: join(screens, 'zip-preview-light.png') });
  });

  await step('sorting keeps folders first; the keys move, open and close', async () => {
    const d = dialog();
    await d.getByRole('columnheader', { name: 'Size' }).click();
    assert.deepEqual(await rowNames(), ['release', 'parts', 'docs', 'readme.txt']);
    await d.getByRole('columnheader', { name: 'Name' }).click();
    assert.deepEqual(await rowNames(), ['release', 'docs', 'parts', 'readme.txt']);

    const table = d.getByRole('treegrid');
    await table.focus();
    const selected = async () => (await d.locator('.zp-row.selected .zp-label').textContent())?.trim();
    await page.keyboard.press('ArrowUp');
    assert.equal(await selected(), 'release');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selected(), 'parts');
    await page.keyboard.press('ArrowRight');
    assert.equal(await rowCount(), 44);
    await page.keyboard.press('ArrowRight');
    assert.equal(await selected(), 'part00.bin');
    assert.match(await d.getByTestId('zip-status').textContent(), /^release\/parts\/part00\.bin97\.\d\d KB$/);
    await page.keyboard.press('PageDown');
    assert.equal(await selected(), 'part12.bin');
    await page.keyboard.press('End');
    assert.equal(await selected(), 'readme.txt');
    await page.keyboard.press('Home');
    assert.equal(await selected(), 'release');
    await page.keyboard.press('Enter');
    assert.deepEqual(await rowNames(), ['release']);
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await rowCount(), 44, 'parts stayed open inside');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await rowCount(), 4, 'Left closes an open folder');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await selected(), 'release', 'Left on a closed one goes to its parent');
    assert.match(await d.getByTestId('zip-status').textContent(), /^release42 files · 4\.\d\d MB$/);
  });

  await step('Collapse all and Expand all', async () => {
    const d = dialog();
    await d.getByRole('button', { name: 'Expand all' }).click();
    assert.equal(await rowCount(), 45);
    await d.getByRole('button', { name: 'Collapse all' }).click();
    assert.deepEqual(await rowNames(), ['release']);
  });

  await step('the filter: Control+F, a highlighted match, Escape clears it and the dialog stays', async () => {
    const d = dialog();
    await page.keyboard.press('Control+f');
    const field = d.getByPlaceholder('Find in the archive');
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('GUIDE');
    assert.deepEqual(await rowNames(), ['release', 'docs', 'guide.pdf']);
    assert.equal(await d.locator('.zp-row mark').textContent(), 'guide');
    assert.equal(await d.getByRole('button', { name: 'Expand all' }).isDisabled(), true);
    await page.keyboard.type('zzz');
    await d.getByText('Nothing matches the filter.').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await field.inputValue(), '');
    assert.equal(await d.isVisible(), true);
    await page.keyboard.type('part3');
    await page.keyboard.press('ArrowDown');
    assert.equal(await d.locator('.zp-row.selected .zp-label').textContent(), 'release');
    await page.screenshot({ path: join(screens, 'zip-preview-filter.png') });
    await field.fill('');
  });

  await step('the dialog in the dark theme', async () => {
    await call('patch_settings', { patch: { theme: 'dark' } });
    await until('the dark theme', async () => (await page.getAttribute('html', 'data-theme')) === 'dark');
    await page.screenshot({ path: join(screens, 'zip-preview-dark.png') });
    await call('patch_settings', { patch: { theme: 'light' } });
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  await step('a server without ranges: the error in the dialog', async () => {
    await halfway(web.url('plain/single.zip'));
    await openPreview('single.zip');
    await dialog()
      .getByText(
        "this server does not support partial requests, so the archive's contents can be listed only after the download finishes",
      )
      .waitFor();
    assert.equal(await dialog().getByPlaceholder('Find in the archive').isDisabled(), true);
    await page.screenshot({ path: join(screens, 'zip-preview-error.png') });
    await dialog().getByRole('button', { name: 'Close' }).last().click();
    await dialog().waitFor({ state: 'detached' });
  });

  await step('an archive of more entries than a listing holds: the first ones, and the dialog says so', async () => {
    await call('add_download', { req: { url: web.url('fast/crowded.zip'), saveDir: downloads, startNow: false } });
    await openPreview('crowded.zip');
    await dialog()
      .getByText('The archive holds more entries than can be shown: only the first 100000 are listed.')
      .waitFor();
    assert.equal(await rowCount(), 100000);
    await page.screenshot({ path: join(screens, 'zip-preview-limited.png') });
    await dialog().getByRole('button', { name: 'Close' }).last().click();
    await dialog().waitFor({ state: 'detached' });
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
}

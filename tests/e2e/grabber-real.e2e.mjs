// The Site Grabber dialog against the real program behind its HTTP test bridge and a site on nginx: the four
// steps driven by the keyboard, a crawl, unticking, "Download {n} files…" into the links window in table
// order and the download itself, Open and Save project with seeded dialog answers, "Run again" with fresh
// ticks, Back held while a run is busy; a screenshot of each step in a light and a dark theme.
// Usage: node grabber-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

const { tmp, home, env, screens, step, until, start } = realScript('jorv-grabber-', { patience: 20000 });
const downloads = join(home, 'Downloads');
env.XDG_DOWNLOAD_DIR = downloads;
mkdirSync(downloads, { recursive: true });
const projects = join(tmp, 'projects');
mkdirSync(projects, { recursive: true });

const names = ['a.pdf', 'b.pdf', 'c.pdf', 'd.pdf', 'e.pdf'];
const files = {
  'index.html': `<html><body>${names
    .slice(0, 4)
    .map((n) => `<a href="${n}">${n}</a>`)
    .join('')}<a href="more.html">more</a><img src="pic.png"></body></html>`,
  'more.html': '<a href="e.pdf">e</a><a href="a.pdf">a again</a>',
  // Sent slowly, so that a run stays busy long enough to be seen busy.
  'slow.html': `<a href="a.pdf">a</a>${' '.repeat(3000)}`,
  'pic.png': Buffer.alloc(50),
};
for (const [i, n] of names.entries()) files[n] = Buffer.alloc(1000 * (i + 1), i + 65);
const web = await startNginx(tmp, { files, server: 'location = /slow.html { limit_rate 600; }' });

const jorv = await start();
const { control, call } = jorv;
const { seedDialog } = jorv;
const browser = await launchChromium();
let page;
const dialog = () => page.getByRole('dialog', { name: 'Site Grabber' });
const button = (name) => dialog().getByRole('button', { name, exact: true });
const toast = (text) => page.locator('.toast', { hasText: text });
const current = async () => (await dialog().locator('.gr-steps li.on').textContent()).replace(/^\d+\.\s*/, '');
const rows = async () =>
  (await dialog().locator('.gr-table tbody tr .gr-name span').allTextContents()).map((s) => s.trim());

async function shoot(name) {
  await page.screenshot({ path: join(screens, `grabber-${name}-light.png`) });
  await call('patch_settings', { patch: { theme: 'dark' } });
  await until('the dark theme', async () => (await page.getAttribute('html', 'data-theme')) === 'dark');
  await page.screenshot({ path: join(screens, `grabber-${name}-dark.png`) });
  await call('patch_settings', { patch: { theme: 'light' } });
  await until('the light theme', async () => (await page.getAttribute('html', 'data-theme')) === 'light');
}

try {
  await step('the main window loads from the real program', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    await call('patch_settings', {
      patch: { ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' } },
    });
    page = await (await browser.newContext({ viewport: { width: 1100, height: 760 } })).newPage();
    await page.goto(open.url);
    await page.getByText('No downloads yet. Use Add URL or drop a link here.').waitFor();
  });

  await step('the toolbar button opens the wizard on its first step; Next waits for an address', async () => {
    await page.getByRole('button', { name: 'Grabber', exact: true }).click();
    await dialog().waitFor();
    assert.equal(await current(), 'Start page');
    const start = dialog().getByRole('textbox').first();
    assert.equal(await start.inputValue(), 'https://');
    assert.equal(await button('Next').isDisabled(), true);
    assert.equal(await button('Save…').isDisabled(), true);
    // The field has the focus: typing goes straight in.
    await page.keyboard.press('Control+A');
    await page.keyboard.type(web.url('index.html'));
    assert.equal(await button('Next').isDisabled(), false);
    await shoot('start');
  });

  await step('Save project with a login: the file has no password, and the toast says so', async () => {
    await dialog().getByText('The site needs a login').click();
    await dialog().getByRole('textbox', { name: 'user name' }).fill('ann');
    const secret = dialog().getByLabel('password', { exact: true });
    assert.equal(await secret.getAttribute('type'), 'password');
    assert.equal(await secret.getAttribute('autocomplete'), 'new-password');
    await secret.fill('s3cret');
    const target = join(projects, 'course');
    await seedDialog(target);
    await button('Save…').click();
    await toast(`Project saved to ${target}.jorvgrab (without the password).`).waitFor();
    const saved = JSON.parse(readFileSync(`${target}.jorvgrab`, 'utf8'));
    assert.equal(saved.user, 'ann');
    assert.equal(saved.password, null);
    assert.equal(saved.startUrl, web.url('index.html'));
  });

  await step('Open project fills the fields and asks for the password again', async () => {
    await dialog().getByRole('textbox').first().fill('https://elsewhere.example/');
    await seedDialog([join(projects, 'course.jorvgrab')]);
    await button('Open…').click();
    await toast('Project loaded. Type the password for ann again.').waitFor();
    assert.equal(await dialog().getByRole('textbox').first().inputValue(), web.url('index.html'));
    assert.equal(await dialog().getByLabel('password', { exact: true }).inputValue(), '');
    await dialog().getByText('The site needs a login').click();
  });

  await step('Enter walks to Explore and Files; the Documents preset is picked with the keyboard', async () => {
    await dialog().getByRole('textbox').first().focus();
    await page.keyboard.press('Enter');
    assert.equal(await current(), 'Explore');
    assert.equal(
      await dialog().getByRole('textbox', { name: 'Never explore addresses matching' }).inputValue(),
      '*logout*\n*?sort=*',
    );
    await shoot('explore');
    await button('Next').click();
    assert.equal(await current(), 'Files');
    const documents = dialog().getByRole('radio', { name: 'Documents' });
    await documents.focus();
    await page.keyboard.press('Space');
    assert.equal(await documents.isChecked(), true);
    await dialog().getByText('pdf doc docx xls xlsx ppt pptx odt ods rtf txt epub').waitFor();
    await shoot('files');
  });

  let firstRun;
  await step('Start grabbing crawls the site and lists its files, all ticked', async () => {
    await button('Start grabbing').click();
    // The dialog moves on once the engine has taken the run.
    await until('the Grab step', async () => (await current()) === 'Grab');
    await dialog().getByText('Finished.').waitFor({ timeout: 20000 });
    assert.deepEqual(await rows(), names);
    assert.equal(await dialog().locator('.gr-table tbody input:checked').count(), 5);
    await dialog().getByText('5 of 5 files selected').waitFor();
    await button('Download 5 files…').waitFor();
    firstRun = await dialog().locator('.gr-counter').allTextContents();
    assert.deepEqual(firstRun, ['2Pages explored', '0Waiting', '5Files found', '0Errors']);
    await shoot('grab');
  });

  await step('"Run again" starts afresh with every file ticked', async () => {
    await dialog().locator('.gr-table tbody tr', { hasText: 'b.pdf' }).click();
    await dialog().getByText('4 of 5 files selected').waitFor();
    await button('Run again').click();
    await dialog().getByText('Finished.').waitFor({ timeout: 20000 });
    await dialog().getByText('5 of 5 files selected').waitFor();
  });

  await step(
    'unticking two files, "Download 3 files…" opens the links window with them in table order; they download',
    async () => {
      await dialog().locator('.gr-table tbody tr', { hasText: 'b.pdf' }).click();
      await dialog().getByRole('checkbox', { name: 'd.pdf' }).uncheck();
      await dialog().getByText('3 of 5 files selected').waitFor();
      const seen = control.filter((c) => c.type === 'open' && /^links-\d+$/.test(c.label)).length;
      await button('Download 3 files…').click();
      await dialog().waitFor({ state: 'detached' });
      const open = await until(
        'a links window',
        () => control.filter((c) => c.type === 'open' && /^links-\d+$/.test(c.label))[seen],
      );
      const id = Number(open.label.slice('links-'.length));
      const list = await call('get_pending_links', { id });
      assert.equal(list.source, 'grabber');
      const urls = ['a.pdf', 'c.pdf', 'e.pdf'].map((n) => web.url(n));
      assert.deepEqual(
        list.links.map((l) => l.url),
        urls,
      );
      const ids = await call('add_links', { req: { pendingId: id, urls, saveDir: downloads, startNow: true } });
      assert.equal(ids.length, 3);
      await until('the three files', async () =>
        (await Promise.all(ids.map((i) => call('get_download', { id: i })))).every((d) => d.status === 'completed'),
      );
      for (const n of ['a.pdf', 'c.pdf', 'e.pdf']) assert.deepEqual(readFileSync(join(downloads, n)), files[n]);
      assert.equal(existsSync(join(downloads, 'b.pdf')), false);
    },
  );

  await step('Back is held while a run is busy; Stop ends it; an ftp start page is refused by the engine', async () => {
    await page.getByRole('button', { name: 'Grabber', exact: true }).click();
    await dialog().waitFor();
    await dialog().getByRole('textbox').first().fill(web.url('slow.html'));
    await button('Next').click();
    await button('Next').click();
    await dialog().getByRole('radio', { name: 'Documents' }).check();
    await button('Start grabbing').click();
    await button('Stop').waitFor();
    assert.equal(await button('Back').isDisabled(), true);
    await dialog()
      .locator('.gr-status', { hasText: web.url('slow.html') })
      .waitFor();
    await button('Stop').click();
    await dialog().getByText('Finished.').waitFor();
    assert.equal(await button('Back').isDisabled(), false);
    assert.equal(await toast('Grabber:').count(), 0);
    await button('Back').click();
    assert.equal(await current(), 'Files');
    await button('Back').click();
    await button('Back').click();
    await dialog().getByRole('textbox').first().fill('ftp://127.0.0.1/files/');
    await button('Next').click();
    await button('Next').click();
    await button('Start grabbing').click();
    await toast('Could not start the grabber: the start page must be an http:// or https:// address').waitFor();
    assert.equal(await current(), 'Files');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
}

// The main window against the real program behind its HTTP test bridge, with real downloads from nginx:
// add through the Add URL dialog (the offer confirmed through the bridge), progress, pause and resume,
// sorting and search, the Batch preview, a queue made in the Scheduler running one file at a time with its
// when-done countdown, and delete with files chosen by keys.
// Usage: node mainwindow-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

// Each step builds on the one before.
const { tmp, home, env, screens, step, until, start } = realScript('jorv-mainwin-', { patience: 15000 });
env.XDG_DOWNLOAD_DIR = join(home, 'Downloads');
mkdirSync(env.XDG_DOWNLOAD_DIR, { recursive: true });
const downloads = env.XDG_DOWNLOAD_DIR;

// nginx: a large file served slowly enough to watch, and two for the queue
const files = {
  'big.bin': randomBytes(12 << 20),
  'first.bin': randomBytes(3 << 20),
  'second.bin': randomBytes(3 << 20),
};
const web = await startNginx(tmp, { files, rate: '128k' });
const address = web.url;

const jorv = await start();
const { control, call } = jorv;

/** Confirms the offer of the newest file-info window, as the File Info window would. */
async function confirmNewestOffer(url, extra = {}) {
  const seen = control.filter((c) => c.type === 'open' && /^fileinfo-\d+$/.test(c.label)).length;
  return async () => {
    const open = await until(
      'a file-info window',
      () => control.filter((c) => c.type === 'open' && /^fileinfo-\d+$/.test(c.label))[seen],
    );
    const id = Number(open.label.slice('fileinfo-'.length));
    return call('confirm_pending', { id, req: { url, saveDir: downloads, startNow: true, ...extra } });
  };
}

const browser = await launchChromium();

let page;
const row = (name) => page.locator('.dl-row', { has: page.locator('.col-name', { hasText: name }) });
const status = (name) => row(name).locator('.col-status');

try {
  await step('the main window loads from the real program', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    // The machine's Chromium counts as installed, so the extension prompt would open over the list, and a
    // fresh profile gets the feedback prompt; this test is about the list.
    await call('patch_settings', {
      patch: { ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never' } },
    });
    page = await (await browser.newContext({ viewport: { width: 1180, height: 720 } })).newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(open.url);
    await page.getByText('No downloads yet. Use Add URL or drop a link here.').waitFor();
    assert.equal(await page.title(), 'Jorv');
    assert.deepEqual(problems, []);
  });

  await step('a download added through Add URL shows its progress, pauses, resumes and completes', async () => {
    await page.keyboard.press('Control+n');
    const dlg = page.getByRole('dialog', { name: 'Add URL' });
    await dlg.waitFor();
    const confirm = await confirmNewestOffer(address('big.bin'));
    await page.keyboard.type(address('big.bin'));
    await page.keyboard.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await confirm();
    await row('big.bin').locator('.pbar').waitFor({ timeout: 15000 });
    const pct = async () =>
      Number(
        (
          (await status('big.bin')
            .locator('.pbar-label')
            .first()
            .textContent({ timeout: 1000 })
            .catch(() => '')) ?? ''
        ).replace(/[^0-9.]/g, ''),
      ) || 0;
    const first = await pct();
    await until('progress', async () => (await pct()) > first).catch(async (e) => {
      console.log(
        'status text:',
        await status('big.bin').textContent(),
        await page.$$eval('.dl-row', (r) => r.map((x) => x.textContent)),
      );
      throw e;
    });
    await page.screenshot({ path: join(screens, 'real-main-downloading.png') });
    await row('big.bin').locator('.col-name').click();
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await status('big.bin')
      .getByText(/Stopped/)
      .first()
      .waitFor();
    await page.getByRole('button', { name: 'Resume', exact: true }).click();
    await status('big.bin').getByText('Complete').waitFor({ timeout: 60000 });
    assert.ok(readFileSync(join(downloads, 'big.bin')).equals(files['big.bin']));
  });

  await step('two more, added stopped; sorting and search', async () => {
    for (const name of ['second.bin', 'first.bin']) {
      const confirm = await confirmNewestOffer(address(name), { startNow: false });
      await page.keyboard.press('Control+n');
      await page.getByRole('dialog', { name: 'Add URL' }).waitFor();
      await page.keyboard.type(address(name));
      await page.keyboard.press('Enter');
      await confirm();
      await row(name).waitFor();
    }
    const names = () =>
      page.$$eval('.dl-row', (rows) =>
        rows
          .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
          .map((r) => r.querySelector('.col-name').textContent),
      );
    assert.deepEqual(await names(), ['big.bin', 'second.bin', 'first.bin']);
    await page.getByRole('columnheader', { name: 'File Name' }).click();
    assert.deepEqual(await names(), ['big.bin', 'first.bin', 'second.bin']);
    await page.getByRole('columnheader', { name: 'File Name' }).click();
    assert.deepEqual(await names(), ['second.bin', 'first.bin', 'big.bin']);
    await page.keyboard.press('Control+f');
    await page.keyboard.type('FIRST');
    assert.deepEqual(await names(), ['first.bin']);
    await page.keyboard.press('Escape');
    assert.equal((await names()).length, 3);
  });

  await step('the Batch dialog previews the real expansion', async () => {
    await page.getByRole('button', { name: 'Tasks' }).click();
    await page.getByRole('menuitem', { name: 'Add batch download…' }).click();
    const dlg = page.getByRole('dialog', { name: 'Batch download' });
    await dlg.getByText('20 files').waitFor();
    await dlg.getByText('/photos/img_001.jpg').waitFor();
    await page.screenshot({ path: join(screens, 'real-batch.png') });
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  await step(
    'a queue made in the Scheduler with one file at once runs its two downloads one after the other',
    async () => {
      await page.getByRole('button', { name: 'Scheduler' }).click();
      const dlg = page.getByRole('dialog', { name: 'Scheduler' });
      await dlg.getByRole('button', { name: 'New queue' }).click();
      await dlg.getByRole('option', { name: 'New queue' }).waitFor();
      await dlg.getByRole('textbox', { name: 'Name:' }).fill('Serial');
      await dlg.locator('.form-row', { hasText: 'Files at once:' }).locator('input').first().fill('1');
      await dlg.getByLabel('When done:').selectOption('exit');
      await dlg.getByRole('button', { name: 'Apply' }).click();
      await dlg.getByRole('option', { name: 'Serial' }).waitFor();
      await until('saved', async () =>
        (await call('list_queues')).some(
          (q) => q.name === 'Serial' && q.filesAtOnce === 1 && q.whenDone.action === 'exit',
        ),
      );
      await page.keyboard.press('Escape');
      await dlg.waitFor({ state: 'detached' });

      await row('first.bin').locator('.col-name').click();
      await row('second.bin')
        .locator('.col-name')
        .click({ modifiers: ['Control'] });
      await row('first.bin').locator('.col-name').click({ button: 'right' });
      await page.locator('.popup').getByRole('menuitem', { name: 'Add to Queue' }).hover();
      await page.locator('.popup').getByRole('menuitem', { name: 'Serial', exact: true }).click();
      const serial = (await call('list_queues')).find((q) => q.name === 'Serial');
      await until(
        'both in the queue',
        async () => (await call('list_queues')).find((q) => q.id === serial.id).items.length === 2,
      );

      await page.locator(`[data-node="queue:${serial.id}"]`).click({ button: 'right' });
      await page.locator('.popup').getByRole('menuitem', { name: 'Schedule & files…' }).click();
      const again = page.getByRole('dialog', { name: 'Scheduler' });
      await again.getByRole('button', { name: 'Start now' }).click();
      // Watch the two rows: never both moving at once, and both complete. Both are read in one go: read one
      // after the other, the first could still show 100 % while the second already showed Connecting.
      let both = 0;
      let seenRunning = 0;
      await until(
        'both complete',
        async () => {
          const s = await page.evaluate(
            (names) => {
              const rows = [...document.querySelectorAll('.dl-row')];
              return names.map(
                (n) =>
                  rows.find((r) => r.querySelector('.col-name')?.textContent?.includes(n))?.querySelector('.col-status')
                    ?.textContent ?? '',
              );
            },
            ['first.bin', 'second.bin'],
          );
          const moving = s.filter((t) => !/Complete|Queued|Stopped/.test(t)).length;
          if (moving > 1) both++;
          if (moving === 1) seenRunning++;
          return s.every((t) => t.includes('Complete'));
        },
        90000,
      );
      assert.equal(both, 0, 'the queue ran its downloads one at a time');
      assert.ok(seenRunning > 0);
      assert.ok(readFileSync(join(downloads, 'first.bin')).equals(files['first.bin']));
      assert.ok(readFileSync(join(downloads, 'second.bin')).equals(files['second.bin']));
    },
  );

  await step('the when-done countdown of that queue shows and Cancel keeps the program running', async () => {
    const countdown = page.getByRole('dialog', { name: 'Downloads finished' });
    await countdown.getByText(/Jorv will quit in \d+ seconds?\./).waitFor({ timeout: 15000 });
    await countdown.getByText('“Serial” has finished.').waitFor();
    await page.screenshot({ path: join(screens, 'real-countdown.png') });
    await countdown.getByRole('button', { name: 'Cancel' }).click();
    await countdown.waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(jorv.exit, null);
    assert.equal((await call('list_downloads')).length, 3);
    await page.keyboard.press('Escape');
  });

  await step('a download chosen with the keys is deleted with its file', async () => {
    await page.locator('.dl-list').focus();
    await page.keyboard.press('Home');
    const first = await page.$eval('.dl-row.selected .col-name', (el) => el.textContent);
    await page.keyboard.press('Shift+Delete');
    const dlg = page.getByRole('dialog', { name: 'Delete downloads' });
    await dlg.waitFor();
    assert.equal(await dlg.getByLabel('Also delete the files from disk').isChecked(), true);
    await page.keyboard.press('Enter');
    await row(first).waitFor({ state: 'detached' });
    await until('the file removed', () => !existsSync(join(downloads, first)));
    await page.getByText('2 in list').waitFor();
    await page.screenshot({ path: join(screens, 'real-main-after-delete.png') });
  });

  await step("Move/Rename onto a file the save dialog confirmed replaces it with the download's file", async () => {
    const left = (await call('list_downloads')).find((d) => d.status === 'completed');
    const mine = join(downloads, 'mine.bin');
    writeFileSync(mine, "the user's own");
    await jorv.seedDialog([mine]);
    await row(left.fileName).locator('.col-name').click({ button: 'right' });
    await page.locator('.popup').getByRole('menuitem', { name: 'Move/Rename…' }).click();
    await until('moved', async () => (await call('get_download', { id: left.id })).fileName === 'mine.bin');
    assert.ok(readFileSync(mine).equals(files[left.fileName]));
    assert.equal(existsSync(join(downloads, left.fileName)), false);
  });
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

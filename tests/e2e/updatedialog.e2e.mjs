// Drives the main window's update dialog in Debian's chromium against the fake bridge through its states:
// checking, up to date, a failed check, the offer with its notes, the download with progress and Cancel,
// the install phase that cannot be closed, and a failed installation.
// Screenshots go to <out>/screens. Usage: node updatedialog.e2e.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { startFakeBridge } from './fake-bridge.mjs';
import { arg, launchChromium, until } from './support.mjs';

const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

const CHANGELOG = `# Jorv
## 3.0.0 — 2026-12-01
### New
- **Site folders:** every site gets a folder of its own
- Resume after an \`ETag\` change
### Fixed
- The list keeps its place
  after a sort
## 2.9.0 — 2026-11-02
### Improved
- Faster start with a long list
## 2.8.0 — 2026-10-01
### Fixed
- Something already installed
`;
const INFO = {
  current: '2.8.0',
  version: '3.0.0',
  notes: 'Plain notes',
  changelog: CHANGELOG,
  date: '2026-12-01T10:00:00Z',
};

// A command whose answer the test gives when it wants.
function held() {
  const waiting = [];
  const run = () => new Promise((res, rej) => waiting.push({ res, rej }));
  return {
    run,
    get count() {
      return waiting.length;
    },
    answer: (value) => waiting.at(-1).res(value),
    fail: (text) => waiting.at(-1).rej(text),
  };
}

const browser = await launchChromium();
const check = held();
const install = held();
const b = await startFakeBridge({
  dist,
  settings: { ui: { feedbackPrompt: 'never' } },
  commands: () => ({
    check_for_update: check.run,
    install_update: install.run,
    cancel_update: () => {
      install.fail({ kind: 'cancelled', message: 'cancelled' });
      return true;
    },
  }),
});
b.downloads.clear();
b.main.seed(6);
const callsOf = (name) => b.calls.filter((c) => c.name === name);

try {
  const context = await browser.newContext({ viewport: { width: 1000, height: 680 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(b.pageUrl('main', '/'));
  await page.locator('.dl-row').first().waitFor({ timeout: 30000 });
  const dialog = page.getByRole('dialog', { name: 'Software Update' });
  const shot = (name) => page.screenshot({ path: join(screens, `update-${name}.png`) });

  await test('a check from the Help menu: checking, then up to date; a failed check and Try Again', async () => {
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('menuitem', { name: 'Report a Bug or Suggest a Feature…' }).waitFor();
    assert.equal(
      await page.getByRole('menuitem', { name: 'Report a Bug or Suggest a Feature…' }).getAttribute('aria-disabled'),
      null,
    );
    await page.getByRole('menuitem', { name: 'Check for Updates…' }).click();
    await dialog.getByText('Checking for updates…').waitFor();
    await until('check_for_update', () => check.count === 1);
    assert.equal(Math.round((await dialog.boundingBox()).width), 380);
    await shot('checking');
    check.answer(null);
    await dialog.getByText("You're up to date").waitFor();
    await dialog.getByText('Jorv 2.8 is the latest version.').waitFor();
    await shot('up-to-date');
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await dialog.waitFor({ state: 'detached' });

    b.broadcast('menu-action', 'check-updates');
    await until('a second check', () => check.count === 2);
    check.fail('error sending request: connection refused');
    await dialog.getByText('Could not check for updates.').waitFor();
    await dialog.getByText('error sending request: connection refused').waitFor();
    await shot('check-failed');
    await dialog.getByRole('button', { name: 'Try Again' }).click();
    await until('the check again', () => check.count === 3);
    check.answer(INFO);
    await dialog.getByText('Jorv 3.0 is available').waitFor();
  });

  await test('the offer shows the releases newer than the running one, with their tags', async () => {
    assert.equal(Math.round((await dialog.boundingBox()).width), 540);
    await dialog.getByText("What's new").waitFor();
    await dialog.getByText('Version 3.0.0').waitFor();
    await dialog.getByText('Version 2.9.0').waitFor();
    assert.equal(await dialog.getByText('Something already installed').count(), 0);
    // A bold title with a colon stands for its item.
    await dialog.getByText('Site folders', { exact: true }).waitFor();
    assert.equal(await dialog.getByText('every site gets a folder of its own').count(), 0);
    await dialog.getByText('The list keeps its place after a sort').waitFor();
    assert.equal(await dialog.locator('code', { hasText: 'ETag' }).count(), 1);
    assert.deepEqual(await dialog.locator('.upd-tag').allTextContents(), ['New', 'New', 'Fixed', 'Improved']);
    await dialog.getByText(/Released \d+ Dec/).waitFor();
    assert.equal(await dialog.getByText('2.8.0 → 3.0.0').getAttribute('title'), 'You have 2.8.0.');
    // The seeded list has downloads running.
    await dialog.getByText('Running downloads stop for the restart and continue in the new version.').waitFor();
    assert.equal(
      await page.evaluate(() => document.activeElement?.textContent),
      'Update and Restart',
      'the install button has the focus',
    );
    await shot('available');
  });

  await test('installing: progress with a speed, Cancel back to the offer, the install phase holds', async () => {
    await dialog.getByRole('button', { name: 'Update and Restart' }).click();
    await until('install_update', () => install.count === 1);
    await dialog.getByText('Downloading update…').waitFor();
    assert.equal(await dialog.locator('.pbar.indeterminate').count(), 1, 'no total yet');
    const total = 4 * 1024 * 1024;
    b.broadcast('update-progress', { downloaded: 0, total, installing: false });
    await dialog.getByText('0%').waitFor();
    await new Promise((r) => setTimeout(r, 250));
    b.broadcast('update-progress', { downloaded: total / 2, total, installing: false });
    await dialog.getByText('50%').waitFor();
    await dialog.getByText(/^2\.00 MB of 4\.00 MB · .+\/s$/).waitFor();
    await until('the bar to reach half', () =>
      dialog.locator('.upd-progress .pbar-fill').evaluate((f) => {
        const share = f.getBoundingClientRect().width / f.parentElement.getBoundingClientRect().width;
        return Math.abs(share - 0.5) < 0.02;
      }),
    );
    await shot('downloading');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.getByRole('button', { name: 'Update and Restart' }).waitFor();
    assert.equal(callsOf('cancel_update').length, 1);

    await dialog.getByRole('button', { name: 'Update and Restart' }).click();
    await until('install_update again', () => install.count === 2);
    await dialog.getByText('Downloading update…').waitFor();
    assert.equal(await dialog.getByText('%').count(), 0, 'the last run left no progress behind');
    b.broadcast('update-progress', { downloaded: total, total, installing: true });
    await dialog.getByText('Installing… Jorv restarts by itself.').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).count(), 0);
    await shot('installing');
    await page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await dialog.count(), 1, 'the install phase cannot be closed');
    assert.equal(callsOf('cancel_update').length, 1);

    install.fail("the update's signature does not match this build's key");
    await dialog.getByText('The update could not be installed.').waitFor();
    await dialog.getByText("the update's signature does not match this build's key").waitFor();
    await shot('install-failed');
    await dialog.getByRole('button', { name: 'Try Again' }).click();
    await until('a third installation', () => install.count === 3);
    // Closing during the download cancels it.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await until('the cancel of the closed dialog', () => callsOf('cancel_update').length === 2);
  });

  await test('"update-available" opens the dialog with the update it brings', async () => {
    b.broadcast('update-available', { ...INFO, changelog: null, notes: '- One thing better' });
    await dialog.getByText('Jorv 3.0 is available').waitFor();
    await dialog.getByText('One thing better').waitFor();
    assert.equal(await dialog.locator('.upd-tag').count(), 0);
    assert.equal(callsOf('check_for_update').length, 3, 'no check for an update already known');
    await dialog.getByRole('button', { name: 'Later' }).click();
    await dialog.waitFor({ state: 'detached' });
  });
  assert.deepEqual(errors, []);
  await context.close();
} finally {
  await b.close();
  await browser.close();
}

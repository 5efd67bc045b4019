// The service-lock overlay against the real program behind its test bridge: the status document comes from
// an HTTPS server on 127.0.0.1 with a certificate the test makes, named to the program (with the CA and a
// time scale) through --test-services. A maintenance document covers every window; keys outside the overlay
// do nothing; "Check again" spins at least 600 ms; an update lock offers the new version's page; the lock's
// end gives the windows back.
// Usage: node servicelock-real.e2e.mjs --jorv PATH --pages DIR --out DIR
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { launchChromium, loopbackCertificate, realScript } from './support.mjs';

const { tmp, screens, step, until, start } = realScript('jorv-servicelock-', { patience: 15000 });

// The program trusts it as the services' CA.
const { cert, key } = loopbackCertificate(tmp, 'status');

// The document the status server answers with, changed by the steps.
let document = { status: 'ok', checkMinutes: 1 };
const fetches = [];
const status = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  fetches.push(req.url);
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(document));
});
await new Promise((ok) => status.listen(0, '127.0.0.1', ok));
const statusUrl = `https://127.0.0.1:${status.address().port}/status.json`;

// checkMinutes 1 on a 0.01 scale: a fetch every 600 ms.
const services = join(tmp, 'services.json');
writeFileSync(services, JSON.stringify({ statusUrl, caFile: cert, timeScale: 0.01 }));

const jorv = await start(['--test-services', services]);
const { call, control } = jorv;
const browser = await launchChromium();

async function load(label, url, viewport = { width: 900, height: 600 }, colorScheme = 'light') {
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  await page.goto(url);
  return page;
}
const overlay = (page) => page.locator('.service-lock');

let main;
let info;
let progress;
try {
  await step('the program polls the status document over HTTPS with the services CA', async () => {
    await until('a status fetch', () => fetches.length > 0);
    assert.match(fetches[0], /^\/status\.json\?_hs=\d+$/);
    const lock = await call('service_lock');
    assert.equal(lock.enabled, true);
    assert.equal(lock.locked, false);
  });

  await step('a maintenance document covers the main window, a progress window and a File Info window', async () => {
    const open = await until('open main', () => control.find((c) => c.type === 'open' && c.label === 'main'));
    await call('patch_settings', {
      patch: {
        ui: { extensionPromptSnooze: Date.now() + 7 * 86_400_000, feedbackPrompt: 'never', statsPrompt: 'never' },
      },
    });
    main = await load('main', open.url);
    await main.locator('.titlebar').waitFor();
    const seen = control.length;
    await call('new_pending_from_url', { url: 'https://example.com/file.zip', extra: null });
    const infoOpen = await until('open fileinfo', () =>
      control.slice(seen).find((c) => c.type === 'open' && c.label.startsWith('fileinfo-')),
    );
    info = await load(infoOpen.label, infoOpen.url, { width: 640, height: 480 }, 'dark');
    const stopped = await call('add_download', { req: { url: 'https://example.com/p.bin', startNow: false } });
    const before = control.length;
    await call('open_window', { kind: 'progress', id: stopped });
    const progressOpen = await until(
      'open progress',
      () => control.slice(before).find((c) => c.type === 'open' && c.label === `progress-${stopped}`),
      30000,
    );
    progress = await load(progressOpen.label, progressOpen.url, { width: 580, height: 440 });

    document = {
      status: 'maintenance',
      title: 'Scheduled maintenance',
      message: 'We are moving servers.',
      checkMinutes: 1,
    };
    for (const page of [main, progress, info]) {
      await overlay(page).getByText('Scheduled maintenance').waitFor();
      await overlay(page).getByText('We are moving servers.').waitFor();
      await overlay(page).getByText('Your downloads are paused and will continue when Jorv is back.').waitFor();
    }
    assert.equal(await overlay(main).locator('.wbtn').count(), 2, 'the main window keeps Minimize and Close');
    assert.equal(await overlay(info).locator('.wbtn').count(), 0);
    await main.screenshot({ path: join(screens, 'servicelock-main-light.png') });
    await progress.screenshot({ path: join(screens, 'servicelock-progress-light.png') });
    await info.screenshot({ path: join(screens, 'servicelock-fileinfo-dark.png') });
    await assert.rejects(
      call('add_download', { req: { url: 'https://example.com/a.bin', startNow: true } }),
      /Jorv is paused: work is in progress/,
    );
  });

  await step('the refusal reaches the windows by its kind beside its text', async () => {
    await assert.rejects(call('start_downloads', { ids: [1] }), { kind: 'servicePaused' });
    const body = await main.evaluate(async () => {
      const r = await fetch('/ipc/resume_all', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Jorv-Token': window.__JORV__.token, 'X-Jorv-Label': 'main' },
        body: '{}',
      });
      return { status: r.status, body: await r.json() };
    });
    assert.deepEqual(body, {
      status: 400,
      body: { kind: 'servicePaused', message: 'Jorv is paused: work is in progress' },
    });
  });

  await step('keys outside the overlay do nothing', async () => {
    await main.evaluate(() => {
      window.__keysSeen = 0;
      document.body.addEventListener('keydown', () => (window.__keysSeen += 1));
    });
    await main.locator('.service-lock-card h1').click();
    await main.evaluate(() => document.body.focus());
    await main.keyboard.press('Delete');
    await main.keyboard.press('Control+a');
    assert.equal(await main.evaluate(() => window.__keysSeen), 0);
    assert.equal((await main.locator('[inert]').count()) > 0, true, 'the page under the overlay is inert');
  });

  await step('"Check again" spins at least 600 ms and fetches at once', async () => {
    const before = fetches.length;
    // The page notes the spinner itself: on a loaded machine the locator's polling can miss its 600 ms.
    await main.evaluate(() => {
      window.__spinSeen = false;
      new MutationObserver((_, observer) => {
        if (!document.querySelector('.service-lock')?.textContent.includes('Checking…')) return;
        window.__spinSeen = true;
        observer.disconnect();
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const button = overlay(main).getByRole('button', { name: 'Check again' });
    const pressed = Date.now();
    await button.click();
    await main.waitForFunction(() => window.__spinSeen);
    await overlay(main).getByRole('button', { name: 'Check again' }).waitFor();
    assert.ok(Date.now() - pressed >= 600, `the spinner stayed ${Date.now() - pressed} ms`);
    assert.ok(fetches.length > before);
  });

  await step('an update lock offers the new version, which reaches the opener', async () => {
    document = { status: 'ok', minVersion: '99.0', updateUrl: 'https://example.com/jorv/download', checkMinutes: 1 };
    await overlay(main).getByText('Update required').waitFor();
    await overlay(main)
      .getByText('This version of Jorv is no longer supported. Please install the new version.')
      .waitFor();
    await overlay(main)
      .getByText(/required 99\.0/)
      .waitFor();
    const seen = control.length;
    await overlay(main).getByRole('button', { name: 'Download the new version' }).click();
    await until('the opener', () =>
      control.slice(seen).find((c) => c.type === 'open_url' && c.url === 'https://example.com/jorv/download'),
    );
    await main.screenshot({ path: join(screens, 'servicelock-update-light.png') });
  });

  await step('the end of the lock removes the overlay and the controls work again', async () => {
    document = { status: 'ok', checkMinutes: 1 };
    for (const page of [main, progress, info]) await overlay(page).waitFor({ state: 'detached' });
    assert.equal(await main.locator('[inert]').count(), 0);
    const id = await call('add_download', { req: { url: 'https://example.com/a.bin', startNow: false } });
    assert.equal(typeof id, 'number');
  });
} finally {
  await browser.close();
  await jorv.stop();
  await new Promise((ok) => status.close(ok));
  status.closeAllConnections?.();
}

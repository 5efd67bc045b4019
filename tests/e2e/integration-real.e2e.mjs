// The Browser Integration page of Options against the real program: `jorv --headless --http-bridge` on a
// temporary home (HOME and XDG_CONFIG_HOME) that holds a Chromium profile with the extension on and a Firefox
// profile with it turned off. Install writes the host manifests into that home, and a browser saying hello
// over the relay shows on the page as it happens. Nothing is written outside the temporary folder.
// Usage: node integration-real.e2e.mjs --jorv PATH --out DIR --chromium-id ID --firefox-id ID
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { homedir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { answeredWith, arg, launchChromium, startJorv, tempHome, until } from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const screens = join(resolve(arg('out')), 'screens');
const chromiumId = arg('chromium-id');
const firefoxId = arg('firefox-id');
mkdirSync(screens, { recursive: true });

// ---- the home with a browser of each family ----------------------------------------------------------
const realHome = homedir();
const { tmp, home, env, dataDir } = tempHome('jorv-integration-');
assert.ok(!home.startsWith(realHome + '/') || realHome === '/', `the test home ${home} must not lie in the real home`);
const config = env.XDG_CONFIG_HOME;
const writeJson = (path, value) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, JSON.stringify(value));
};
writeJson(join(config, 'chromium', 'Default', 'Preferences'), {
  extensions: { settings: { [chromiumId]: { state: 1, disable_reasons: [] } } },
});
const firefoxProfile = join(home, '.mozilla', 'firefox', 'k2x9.default-release', 'extensions.json');
const firefoxAddon = (active) =>
  writeJson(firefoxProfile, {
    schemaVersion: 36,
    addons: [
      { id: 'other@example.test', active: true },
      { id: firefoxId, active },
    ],
  });
firefoxAddon(false);

const MANIFEST = 'com.jorv.host.json';
const manifests = {
  chrome: join(config, 'google-chrome', 'NativeMessagingHosts', MANIFEST),
  chromium: join(config, 'chromium', 'NativeMessagingHosts', MANIFEST),
  firefox: join(home, '.mozilla', 'native-messaging-hosts', MANIFEST),
  brave: join(config, 'BraveSoftware', 'Brave-Browser', 'NativeMessagingHosts', MANIFEST),
};

// ---- the program -------------------------------------------------------------------------------------
const readJson = (path) => {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return null;
  }
};
const jorv = await startJorv(jorvPath, { env, dataDir });
const { control, call } = jorv;

/** A browser extension's connection to the relay, as jorv-host makes it: the token line, then messages. */
async function relayClient() {
  const ipc = await until('ipc.json', () => readJson(join(dataDir, 'ipc.json')));
  const sock = connect(ipc.port, '127.0.0.1');
  const lines = [];
  let buf = '';
  sock.setEncoding('utf8');
  sock.on('data', (c) => {
    buf += c;
    for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) lines.push(JSON.parse(buf.slice(0, i)));
  });
  sock.on('error', () => {});
  await new Promise((r) => sock.once('connect', r));
  const send = (msg) => sock.write(`${JSON.stringify(msg)}\n`);
  send({ type: 'auth', token: ipc.token });
  await until('the relay to accept the token', () => lines.find((l) => l.type === 'auth' && l.ok === true));
  return { send, lines, close: () => new Promise((r) => (sock.once('close', r), sock.end())) };
}

const browser = await launchChromium();

try {
  await test('the Browser Integration page shows the profiles found, Install writes the manifests, a hello shows at once', async () => {
    // Start-up registers the host for Chrome and Firefox always; Chrome's manifest folder lies in its data
    // folder, but a folder Jorv made does not make Chrome count as found.
    await until('the start-up registration', () => existsSync(manifests.chrome));
    const status = await call('integration_status');
    const byId = Object.fromEntries(status.browsers.map((b) => [b.id, b]));
    assert.deepEqual(
      ['chromium', 'firefox', 'chrome', 'brave'].map((id) => [
        id,
        byId[id].detected,
        byId[id].extensionInstalled,
        byId[id].extensionEnabled,
      ]),
      [
        ['chromium', true, true, true],
        ['firefox', true, true, false],
        ['chrome', false, false, false],
        ['brave', false, false, false],
      ],
    );
    // The start-up may already have registered the host: Install is to write the files again.
    for (const path of Object.values(manifests)) rmSync(path, { force: true });

    const open = await jorv.controlFor('open', 'main');
    const context = await browser.newContext({ viewport: { width: 1000, height: 720 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const refused = [];
    page.on('response', (r) => r.status() >= 400 && /integration/.test(r.url()) && refused.push(r.url()));
    await page.goto(open.url);
    await page.getByRole('button', { name: 'Browser', exact: true }).click({ timeout: 15000 });
    const dlg = page.getByRole('dialog', { name: 'Options' });
    await until(
      'the Browser Integration page',
      async () =>
        (await dlg.getByRole('navigation', { name: 'Options' }).locator('[aria-current="page"]').textContent()) ===
        'Browser Integration',
    );
    const chromeCard = dlg.locator('.opt-card', { hasText: 'Chrome Web Store' });
    const firefoxCard = dlg.locator('.opt-card', { hasText: 'Firefox Add-ons' });
    await chromeCard.getByText('Added', { exact: true }).waitFor();
    await firefoxCard.getByText('Turned off', { exact: true }).waitFor();
    const missing = dlg.getByText(`The helper program (${status.hostPath}) is missing. Reinstall Jorv.`);
    assert.equal(await missing.count(), status.hostExists ? 0 : 1);
    await page.screenshot({ path: join(screens, 'real-options-browser.png') });

    // Turned on in Firefox meanwhile; Install answers with the new status and the page shows it.
    firefoxAddon(true);
    await firefoxCard.getByRole('button', { name: 'Add to Firefox' }).click();
    await firefoxCard.getByText('Added', { exact: true }).waitFor();
    await firefoxCard.getByRole('button', { name: 'Firefox Add-ons' }).waitFor();
    assert.ok(
      control.some((c) => c.type === 'open_url' && new URL(c.url).hostname === 'addons.mozilla.org'),
      'the store page was opened',
    );
    const expected = {
      chrome: { allowed_origins: [`chrome-extension://${status.extensionId}/`] },
      chromium: { allowed_origins: [`chrome-extension://${status.extensionId}/`] },
      firefox: { allowed_extensions: [firefoxId] },
    };
    for (const [id, keys] of Object.entries(expected)) {
      const m = readJson(manifests[id]);
      assert.ok(m, `${manifests[id]} was written`);
      assert.equal(m.name, 'com.jorv.host');
      assert.equal(m.type, 'stdio');
      assert.equal(m.path, status.hostPath);
      for (const [key, [first]] of Object.entries(keys)) assert.equal(m[key][0], first, `${id} ${key}`);
    }
    assert.equal(existsSync(manifests.brave), false, 'a browser that is not there gets no manifest');
    assert.ok(readJson(manifests.chromium).allowed_origins.includes(`chrome-extension://${chromiumId}/`));
    assert.ok(!('allowed_origins' in readJson(manifests.firefox)));
    const after = Object.fromEntries((await call('integration_status')).browsers.map((b) => [b.id, b.registered]));
    assert.deepEqual([after.chrome, after.chromium, after.firefox, after.brave], [true, true, true, false]);

    // A Firefox extension says hello over the relay: "integration-changed" brings it, and takes it away again.
    const relay = await relayClient();
    relay.send({ type: 'hello', browser: 'Firefox', browserVersion: '128.0', extVersion: '2.0.0' });
    await firefoxCard.getByText('Connected', { exact: true }).waitFor();
    await chromeCard.getByText('Added', { exact: true }).waitFor();
    await page.screenshot({ path: join(screens, 'real-options-browser-connected.png') });
    await relay.close();
    await firefoxCard.getByText('Added', { exact: true }).waitFor();
    assert.deepEqual(refused, []);
    await context.close();
  });

  await test('on a fresh home only a browser that left its own files is found, and the extension prompt offers only its store', async () => {
    // PATH holds no browser program, so only the homes' files decide.
    const bin = join(tmp, 'no-browsers');
    mkdirSync(bin, { recursive: true });
    for (const [name, profile, stores] of [
      ['chromium-only', true, ['Add to Chrome']],
      ['no-browser', false, []],
    ]) {
      const fresh = tempHome(`jorv-${name}-`, { PATH: bin });
      if (profile) writeJson(join(fresh.env.XDG_CONFIG_HOME, 'chromium', 'Local State'), { browser: {} });
      const program = await startJorv(jorvPath, fresh);
      const context = await browser.newContext({ viewport: { width: 1000, height: 720 }, deviceScaleFactor: 1 });
      try {
        await until('the start-up registration', () =>
          existsSync(join(fresh.env.XDG_CONFIG_HOME, 'google-chrome', 'NativeMessagingHosts', MANIFEST)),
        );
        const found = (await program.call('integration_status')).browsers.filter((b) => b.detected).map((b) => b.id);
        assert.deepEqual(found, profile ? ['chromium'] : [], name);
        const open = await program.controlFor('open', 'main');
        const page = await context.newPage();
        const asked = page.waitForResponse((r) => r.url().endsWith('/ipc/integration_status'), { timeout: 15000 });
        await page.goto(open.url);
        await asked;
        const prompt = page.getByRole('dialog', { name: 'Browser extension' });
        if (stores.length) {
          await prompt.waitFor({ timeout: 10000 });
          const offered = await prompt.getByRole('button', { name: /^Add to / }).allTextContents();
          assert.deepEqual(offered, stores, name);
        } else {
          await answeredWith(page, asked);
          assert.equal(await prompt.count(), 0, `${name}: no prompt`);
        }
      } finally {
        await context.close();
        await program.stop();
        rmSync(fresh.tmp, { recursive: true, force: true });
      }
    }
  });
} finally {
  await browser.close();
  await jorv.stop();
  rmSync(tmp, { recursive: true, force: true });
}

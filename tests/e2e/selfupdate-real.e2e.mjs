// Self-update against the real program behind its test bridge: the feed and the archives come from nginx over
// HTTPS on 127.0.0.1 with a certificate the test makes; the key is made here by Debian's minisign and named
// to the program through --test-services. A build without a key refuses; the build tree refuses to replace
// itself and never fetches the archive; a feed offering the running version offers nothing; a tree that
// `cmake --install` laid out with its self-update mark rejects a tampered archive, stops a download that nginx
// throttles when told to and refuses a second installation meanwhile, gives up on a download that stops
// answering, then installs the signed one with progress, swaps the trees and comes back as 999.0.0. Every
// refusal and failure leaves the tree as it was and a download running.
// Usage: node selfupdate-real.e2e.mjs --jorv PATH --jorv999 PATH --build DIR --fault-server PATH
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import {
  arg,
  followEvents,
  freePort,
  httpRequest,
  inOrder,
  loopbackCertificate,
  startJorv,
  startNginx,
  tempHome,
  until as waitUntil,
} from './support.mjs';

const jorvPath = resolve(arg('jorv'));
const jorv999 = resolve(arg('jorv999'));
const buildDir = resolve(arg('build'));
const faultServer = resolve(arg('fault-server'));
const until = (what, fn, ms = 30000) => waitUntil(what, fn, ms);
const step = inOrder();
// `--restart-rounds N`: the restart case alone, N times, each on a tree installed afresh; the way to look
// for a fault on the way into the restart that only some rounds meet.
const restartRounds = Number(arg('restart-rounds', '1'));
const earlier = restartRounds > 1 ? (name) => test(name, { skip: 'restart rounds only' }, () => {}) : step;
// Every round runs, whatever the one before it met.
const restartStep = restartRounds > 1 ? test : step;

function run(program, args, options = {}) {
  const r = spawnSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  assert.equal(r.status, 0, `${program} ${args.join(' ')}: ${r.stderr}`);
  return r;
}

const { tmp, env, dataDir } = tempHome('jorv-selfupdate-');

const { cert, key: certKey } = loopbackCertificate(tmp, 'feed');

// The maker's key and a stranger's.
const keys = {};
for (const name of ['maker', 'stranger']) {
  keys[name] = { pub: join(tmp, `${name}.pub`), sec: join(tmp, `${name}.key`) };
  run('minisign', ['-G', '-W', '-p', keys[name].pub, '-s', keys[name].sec]);
}
const publicKey = readFileSync(keys.maker.pub).toString('base64');
// A comment and the key. The comment's key id drops its leading zeros, so the file's length varies.
const keyLines = readFileSync(keys.maker.pub, 'utf8').trim().split('\n');
assert.equal(keyLines.length, 2);
assert.equal(Buffer.from(keyLines[1], 'base64').length, 42);

// The installed tree of this build, marked as self-updating, and the new version's tree packed as an update.
function installTree(prefix) {
  run('cmake', ['--install', buildDir, '--prefix', prefix]);
  run('cmake', ['--install', buildDir, '--prefix', prefix, '--component', 'self_update']);
}
const newTree = join(tmp, 'new-tree');
installTree(newTree);
copyFileSync(jorv999, join(newTree, 'bin', 'jorv'));
const archive = join(tmp, 'jorv.tar.gz');
run('tar', ['czf', archive, '-C', newTree, 'bin', 'share', 'lib']);
const sign = (who, file, legacy) => {
  run('minisign', [
    '-S',
    '-s',
    keys[who].sec,
    '-m',
    file,
    '-x',
    `${file}.minisig`,
    '-t',
    'jorv 999.0.0',
    ...(legacy ? ['-l'] : []),
  ]);
  return readFileSync(`${file}.minisig`).toString('base64');
};
const tampered = join(tmp, 'tampered.tar.gz');
const bytes = readFileSync(archive);
const changed = Buffer.from(bytes);
changed[changed.length - 9] ^= 0xff;
writeFileSync(tampered, changed);

const offer = (version, url, signature) => ({
  version,
  notes: 'Faster starts.',
  pub_date: '2026-12-01T00:00:00Z',
  changelog: ['not a text'],
  platforms: { 'linux-x86_64': { url, signature } },
});

function servicesFile(name, values) {
  const file = join(tmp, `${name}.json`);
  writeFileSync(file, JSON.stringify({ caFile: cert, timeScale: 0.05, ...values }));
  return file;
}
// nginx with an HTTPS port of its own (the test's certificate) beside its plain one; `locations` go into its
// server block.
async function startTlsNginx(name, { files = {}, locations }) {
  const tlsPort = await freePort();
  const web = await startNginx(join(tmp, name), {
    files,
    server: `listen 127.0.0.1:${tlsPort} ssl; ssl_certificate ${cert}; ssl_certificate_key ${certKey};
    ${locations}`,
  });
  // Each request as nginx logs it when it ends: [time, Range, status, body bytes].
  const logged = () =>
    readFileSync(join(tmp, name, 'nginx', 'access.log'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split(' '));
  return { ...web, tlsUrl: (path) => `https://127.0.0.1:${tlsPort}/${path}`, logged };
}

const rejection = (promise) =>
  promise.then(
    (v) => assert.fail(`resolved with ${JSON.stringify(v)}`),
    (e) => e.message,
  );

async function start(program, services, home = { env, dataDir }) {
  const j = await startJorv(program, { ...home, args: ['--test-services', services] });
  running.push(j);
  return j;
}

// The feed and the archives from two nginx over HTTPS, so that the archives' log shows every request for them;
// a large file that nginx sends slowly is the download that has to keep running.
const servers = [];
const running = [];
try {
  const feedSite = await startTlsNginx('feed', { locations: '' });
  servers.push(feedSite);
  const feedUrl = feedSite.tlsUrl('feed.json');
  const publish = (feed) => writeFileSync(join(feedSite.site, 'feed.json'), JSON.stringify(feed));
  const archives = await startTlsNginx('archives', {
    files: { 'jorv.tar.gz': bytes, 'tampered.tar.gz': changed },
    locations: '',
  });
  servers.push(archives);
  // A download that nginx sends slowly enough to outlast a step: every refused or failed installation leaves
  // it running.
  const busy = await startNginx(join(tmp, 'busy'), { files: { 'big.bin': randomBytes(16 << 20) }, rate: '64k' });
  servers.push(busy);
  const keepDownloading = async (j) => {
    const id = await j.call('add_download', {
      req: { url: busy.url('big.bin'), saveDir: join(tmp, 'kept-running'), startNow: true },
    });
    const progressed = (than) => async () => {
      const d = await j.call('get_download', { id });
      return d.status === 'downloading' && d.downloaded > than && d.downloaded;
    };
    await until('the download to run', progressed(0));
    return {
      async runsOn() {
        const { downloaded } = await j.call('get_download', { id });
        await until('the download to go on', progressed(downloaded));
        await j.call('delete_downloads', { ids: [id], deleteFiles: true });
      },
    };
  };

  await earlier('a build without a key cannot check or install', async () => {
    const j = await start(jorvPath, servicesFile('nokey', { updateFeedUrl: feedUrl }));
    const noKey = 'This build has no update key, so it cannot update itself.';
    assert.equal(await rejection(j.call('check_for_update')), noKey);
    assert.equal(await rejection(j.call('install_update')), noKey);
    assert.equal(await j.call('cancel_update'), false);
    assert.equal(await j.call('pending_update'), null);
    await j.stop();
    assert.deepEqual([...feedSite.logged(), ...archives.logged()], []);
  });

  const keyed = servicesFile('keyed', { updateFeedUrl: feedUrl, updatePublicKey: publicKey });
  await earlier('the build tree hears of 999.0.0 once, in key order, and refuses to replace itself', async () => {
    publish(offer('999.0.0', archives.tlsUrl('jorv.tar.gz'), sign('maker', archive, false)));
    const j = await start(jorvPath, keyed);
    const download = await keepDownloading(j);
    const { version } = await j.call('app_info');
    const note = await until('the notification', () => j.control.find((c) => c.type === 'notification'));
    assert.deepEqual(note, {
      type: 'notification',
      title: 'Update available',
      body: 'Jorv 999.0 is ready to install.',
    });
    const expected = `{"current":"${version}","version":"999.0.0","notes":"Faster starts.","changelog":null,"date":"2026-12-01T00:00:00Z"}`;
    const checked = await j.request(
      'POST',
      '/ipc/check_for_update',
      { 'X-Jorv-Token': j.token, 'X-Jorv-Label': 'main' },
      '{}',
    );
    assert.equal(checked.text, expected);
    const pending = await j.request(
      'POST',
      '/ipc/pending_update',
      { 'X-Jorv-Token': j.token, 'X-Jorv-Label': 'main' },
      '{}',
    );
    assert.equal(pending.text, expected);
    // A check counts as an announcement: the same version is not announced again within a day.
    await j.call('check_for_update');
    assert.equal(j.control.filter((c) => c.type === 'notification').length, 1);
    assert.equal(
      await rejection(j.call('install_update')),
      'This copy of Jorv cannot update itself. Install the new version the way you installed this one.',
    );
    await download.runsOn();
    await j.stop();
    assert.deepEqual(archives.logged(), [], 'no request for the archive');
  });

  await earlier('a feed offering the running version or an older one offers nothing', async () => {
    const j = await start(jorvPath, keyed);
    const download = await keepDownloading(j);
    const { version } = await j.call('app_info');
    for (const v of [version, '0.0.1']) {
      publish(offer(v, archives.tlsUrl('jorv.tar.gz'), sign('maker', archive, false)));
      assert.equal(await j.call('check_for_update'), null);
      assert.equal(await j.call('pending_update'), null);
      assert.equal(await rejection(j.call('install_update')), 'Jorv is up to date.');
    }
    await download.runsOn();
    await j.stop();
  });

  // A scale that leaves the 60 s stall limit (30 s) well above what a loaded machine takes to start sending the archive.
  const slower = servicesFile('slower', {
    updateFeedUrl: feedUrl,
    updatePublicKey: publicKey,
    timeScale: 0.5,
  });
  const tree = join(tmp, 'apps', 'jorv');
  mkdirSync(join(tmp, 'apps'), { recursive: true });
  installTree(tree);

  await earlier("a self-updating tree rejects a stranger's signature and a tampered archive", async () => {
    const before = readFileSync(join(tree, 'bin', 'jorv'));
    const j = await start(join(tree, 'bin', 'jorv'), slower);
    const download = await keepDownloading(j);
    const mismatch = "the update's signature does not match this build's key";
    for (const [file, signature] of [
      ['jorv.tar.gz', sign('stranger', archive, false)],
      ['tampered.tar.gz', sign('maker', archive, false)],
    ]) {
      publish(offer('999.0.0', archives.tlsUrl(file), signature));
      await j.call('check_for_update');
      assert.equal(await rejection(j.call('install_update')), mismatch);
      assert.ok(readFileSync(join(tree, 'bin', 'jorv')).equals(before));
      assert.ok(!existsSync(`${tree}.staging`));
    }
    await download.runsOn();
    await j.stop();
  });

  await earlier('cancel_update stops a throttled download; a second install_update meanwhile is refused', async () => {
    const size = readFileSync(archive).length;
    const web = await startTlsNginx('throttled', {
      files: { 'slow.tar.gz': readFileSync(archive) },
      locations: 'location /slow.tar.gz { limit_rate 256k; }',
    });
    try {
      const before = readFileSync(join(tree, 'bin', 'jorv'));
      const j = await start(join(tree, 'bin', 'jorv'), slower);
      const download = await keepDownloading(j);
      publish(offer('999.0.0', web.tlsUrl('slow.tar.gz'), sign('maker', archive, false)));
      await j.call('check_for_update');
      assert.equal(await j.call('cancel_update'), false, 'nothing to cancel yet');
      const events = followEvents(j.port, `/events?token=${j.token}&label=main`);
      const progress = () => events.events.filter((e) => e.name === 'update-progress').map((e) => e.payload);
      const first = rejection(j.call('install_update'));
      await until('the download to report progress', () => progress().length > 0);
      assert.equal(await rejection(j.call('install_update')), 'An update is already being installed.');
      assert.equal(await j.call('cancel_update'), true);
      assert.equal(await first, 'cancelled');
      assert.equal(await j.call('cancel_update'), false, 'nothing left to cancel');
      for (const p of progress()) {
        assert.equal(p.total, size);
        assert.equal(p.installing, false);
      }
      // nginx logs the request once it ends: the archive was being sent and was cut short.
      const logged = await until("nginx's record of the archive", () => web.logged().length > 0 && web.logged());
      assert.equal(logged.length, 1, JSON.stringify(logged));
      const sent = Number(logged[0][3]);
      assert.ok(sent > 0 && sent < size, `${sent} of ${size} bytes sent`);
      assert.ok(readFileSync(join(tree, 'bin', 'jorv')).equals(before));
      assert.ok(!existsSync(`${tree}.staging`));
      events.close();
      await download.runsOn();
      await j.stop();
    } finally {
      await web.stop();
    }
  });

  await earlier('a download of the update that stops answering fails as stalled', async () => {
    // nginx over HTTPS in front of the fault server, which stops sending after 200,000 bytes.
    const routes = join(tmp, 'routes.json');
    writeFileSync(routes, JSON.stringify({ '/stall.tar.gz': { contentFile: archive, stallAfter: 200000 } }));
    const fault = spawn(faultServer, [routes], { stdio: ['pipe', 'pipe', 'inherit'] });
    let said = '';
    fault.stdout.on('data', (c) => (said += c));
    const faultPort = await until('the fault server', () => /port (\d+)/.exec(said)?.[1]);
    const web = await startTlsNginx('stall', {
      locations: `location /stall.tar.gz { proxy_pass http://127.0.0.1:${faultPort}; proxy_buffering off; }`,
    });
    try {
      const before = readFileSync(join(tree, 'bin', 'jorv'));
      // The 60 s stall limit at 0.05: 3 s.
      const quick = servicesFile('quick', { updateFeedUrl: feedUrl, updatePublicKey: publicKey });
      const j = await start(join(tree, 'bin', 'jorv'), quick);
      const download = await keepDownloading(j);
      publish(offer('999.0.0', web.tlsUrl('stall.tar.gz'), sign('maker', archive, false)));
      await j.call('check_for_update');
      assert.equal(
        await rejection(j.call('install_update')),
        'The download stopped responding. Check your connection and try again.',
      );
      assert.ok(readFileSync(join(tree, 'bin', 'jorv')).equals(before));
      assert.ok(!existsSync(`${tree}.staging`));
      assert.equal(await j.call('cancel_update'), false);
      await download.runsOn();
      await j.stop();
    } finally {
      await web.stop();
      fault.stdin.end();
    }
  });

  for (let round = 1; round <= restartRounds; round++)
    await restartStep(
      `a self-updating tree installs the signed archive and comes back as 999.0.0 (round ${round})`,
      async () => {
        if (round > 1) {
          for (const t of [tree, `${tree}.previous`, `${tree}.staging`]) rmSync(t, { recursive: true, force: true });
          installTree(tree);
        }
        // A download from nginx runs through the restart: slow until the switch file appears, then at full speed.
        const fast = join(tmp, `fast-${round}`);
        const body = randomBytes(6 << 20);
        const web = await startNginx(join(tmp, `web-${round}`), {
          files: { 'slow/big.bin': body },
          server: `location /slow/ { set $limit_rate 64k; if (-f ${fast}) { set $limit_rate 0; } }`,
        });
        // A round that fails leaves it to the end, which stops it.
        servers.push(web);
        const downloads = join(tmp, `downloads-${round}`);
        const j = await start(join(tree, 'bin', 'jorv'), slower);
        const id = await j.call('add_download', {
          req: { url: web.url('slow/big.bin'), saveDir: downloads, startNow: true },
        });
        await until('the download to run', async () => (await j.call('get_download', { id })).downloaded > 0);
        publish(offer('999.0.0', archives.tlsUrl('jorv.tar.gz'), sign('maker', archive, true)));
        await j.call('check_for_update');
        const events = followEvents(j.port, `/events?token=${j.token}&label=main`);
        const oldPort = j.port;
        // The call is never answered: the program ends its run and starts the new version in its place.
        let outcome = null;
        j.call('install_update').then(
          (v) => (outcome = `resolved ${JSON.stringify(v)}`),
          (e) => (outcome = e.message),
        );
        const bridge = await until(
          "the new version's bridge",
          () => {
            if (outcome && outcome !== 'socket hang up' && outcome !== '')
              throw new Error(`install_update ended: ${outcome}`);
            // The new version runs in the same process: an exit here is the old one ending on the way.
            if (j.exit) throw new Error(`jorv ended before the new version started: ${JSON.stringify(j.exit)}`);
            try {
              const b = JSON.parse(readFileSync(join(dataDir, 'bridge.json'), 'utf8'));
              return b.port !== oldPort ? b : null;
            } catch {
              return null;
            }
          },
          60000,
        );
        assert.ok(readFileSync(join(tree, 'bin', 'jorv')).equals(readFileSync(jorv999)));
        // The download's progress, then one report that the installation begins with every byte in.
        const size = readFileSync(archive).length;
        const progress = events.events.filter((e) => e.name === 'update-progress').map((e) => e.payload);
        events.close();
        assert.deepEqual(progress.at(-1), { downloaded: size, total: size, installing: true });
        assert.equal(progress.filter((p) => p.installing).length, 1);
        for (let i = 1; i < progress.length; i++) assert.ok(progress[i].downloaded >= progress[i - 1].downloaded);
        const headers = { 'X-Jorv-Token': bridge.token, 'X-Jorv-Label': 'main' };
        const info = await until('app_info from the new version', async () => {
          const r = await httpRequest(bridge.port, 'POST', '/ipc/app_info', headers, '{}').catch(() => null);
          return r && r.status === 200 ? JSON.parse(r.text) : null;
        });
        assert.equal(info.version, '999.0.0');
        writeFileSync(fast, '');
        const done = await until('the download to complete in the new version', async () => {
          const r = await httpRequest(bridge.port, 'POST', '/ipc/get_download', headers, JSON.stringify({ id }));
          const d = r.status === 200 ? JSON.parse(r.text) : null;
          return d?.status === 'completed' && d;
        });
        assert.ok(readFileSync(join(downloads, done.fileName)).equals(body), 'the bytes as nginx served them');
        await web.stop();
        // The new run clears what the swap left beside the tree.
        assert.ok(!existsSync(`${tree}.previous`) && !existsSync(`${tree}.staging`));
        // Same process, new program: SIGTERM ends it.
        await j.stop();
      },
    );
} finally {
  for (const j of running) await j.stop().catch(() => {});
  for (const web of servers) await web.stop().catch(() => {});
  // Two installed trees and an archive: hundreds of megabytes on a sanitizer build.
  rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}

// Drives the File Info, Links, Options and Leftover partial files windows of the built front end in Debian's
// chromium against the fake bridge, with the keyboard where a user would. Screenshots go to <out>/screens.
// Usage: node windows.e2e.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeBridge } from './fake-bridge.mjs';
import { fakeAdds, linkOf, probeAnswer } from './fake-adds.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || !process.argv[i + 1]) throw new Error(`--${name} is required`);
  return process.argv[i + 1];
};
const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

let failures = 0;
let passes = 0;
async function check(name, fn) {
  try {
    await fn();
    passes++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
  }
}

async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const CATEGORIES = [
  { id: 'general', name: 'General', extensions: [], saveDir: '/home/user/Downloads', builtin: true, sites: [] },
  { id: 'compressed', name: 'Compressed', extensions: ['zip', '7z'], saveDir: '/home/user/Downloads/Compressed', builtin: true, sites: [] },
  { id: 'video', name: 'Video', extensions: ['mp4', 'mkv'], saveDir: '/home/user/Videos', builtin: true, sites: [] },
];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});
const adds = fakeAdds();
const bridge = await startFakeBridge({
  dist,
  settings: { categories: CATEGORIES, defaultSaveDir: '/home/user/Downloads', useCategoryFolders: true, monitorClipboard: true },
  commands: adds.commands,
});

async function openWindow(label, hash, viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  bridge.hooks.setSize = async (l, width, height) => {
    if (l === label) await page.setViewportSize({ width: Math.round(width), height: Math.round(height) });
  };
  bridge.state.viewport = { ...viewport };
  const messages = [];
  page.on('console', (m) => (m.type() === 'error' || m.type() === 'warning') && messages.push(m.text()));
  page.on('pageerror', (e) => messages.push(String(e)));
  bridge.pageEvents.length = 0;
  await page.goto(bridge.pageUrl(label, hash));
  await until(`${label} to report ready`, () => bridge.pageEvents.find((e) => e.name === 'jorv-ready' && e.payload.label === label));
  return { page, context, console: messages };
}

const callsOf = (name) => bridge.calls.filter((c) => c.name === name);
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);
const fresh = () => {
  bridge.calls.length = 0;
  bridge.platformOps.length = 0;
};
async function fileInfo(url, { offer = {}, probe, theme = 'light' } = {}) {
  bridge.state.settings.theme = theme;
  if (probe) adds.probes.set(url, probe);
  const id = adds.offer(url, offer);
  const w = await openWindow(`fileinfo-${id}`, `/fileinfo/${id}`, { width: 560, height: 300 });
  return { ...w, id, label: `fileinfo-${id}` };
}

try {
  await check('File Info shows the probe, and Download from the keyboard confirms and closes', async () => {
    fresh();
    const url = 'https://files.example.test/isos/ubuntu-24.04-desktop-amd64.iso';
    const w = await fileInfo(url, {
      offer: { referer: 'https://www.example.test/get', hasCookies: true },
      probe: { answer: probeAnswer(url, { size: 6114656256, mime: 'application/x-iso9660-image' }) },
    });
    const { page } = w;
    assert.equal(await page.title(), 'Download File Info');
    const name = page.getByLabel('File name');
    await until('the probed name', async () => (await name.inputValue()) === 'ubuntu-24.04-desktop-amd64.iso');
    await page.getByText('5.69 GB').waitFor();
    await page.getByText('Resumable').waitFor();
    await page.getByText('ISO', { exact: true }).waitFor();
    assert.equal(await page.getByLabel('Save to').inputValue(), '/home/user/Downloads');
    const download = page.getByRole('button', { name: 'Download', exact: true });
    await until('Download to take the focus', () => focused(download));
    await page.waitForTimeout(800);
    await page.screenshot({ path: join(screens, 'fileinfo-light.png') });
    await page.keyboard.press('Enter');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('close_window')[0].args, { label: w.label });
    const [confirm] = callsOf('confirm_pending');
    assert.equal(confirm.args.id, w.id);
    assert.deepEqual(confirm.args.req, {
      url, fileName: 'ubuntu-24.04-desktop-amd64.iso', saveDir: '/home/user/Downloads', category: 'general', description: null,
      referer: 'https://www.example.test/get', startNow: true, queueId: null, duplicateAction: null, kind: 'http', mediaVariant: null,
      mediaAudio: null, mediaAudioOnly: false, playWhileDownloading: false, sizeHint: null, rememberDir: false,
    });
    assert.equal(callsOf('cancel_pending').length, 0);
    assert.deepEqual(w.console, []);
    await w.context.close();
  });

  await check('Later puts the download into the queue chosen from its menu, by keyboard', async () => {
    fresh();
    const url = 'https://files.example.test/backup.zip';
    const w = await fileInfo(url, { probe: { answer: probeAnswer(url, { size: 1048576, category: 'compressed', saveDir: '/home/user/Downloads/Compressed' }) } });
    const { page } = w;
    await page.getByText('1.00 MB').waitFor();
    await page.getByLabel('Note').fill('weekly');
    const later = page.getByRole('button', { name: 'Later' });
    await later.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Add to “Main download queue”' }).waitFor();
    await page.getByRole('menuitem', { name: "Don't add to a queue" }).waitFor();
    await page.screenshot({ path: join(screens, 'fileinfo-later-menu.png') });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.ok(await focused(page.getByRole('menuitem', { name: 'Add to “Night”' })));
    await page.keyboard.press('Enter');
    await until('close_window', () => callsOf('close_window').length === 1);
    const { req } = callsOf('confirm_pending')[0].args;
    assert.equal(req.startNow, false);
    assert.equal(req.queueId, 'q-night');
    assert.equal(req.description, 'weekly');
    assert.equal(req.category, 'compressed');
    assert.equal(req.saveDir, '/home/user/Downloads/Compressed');
    await w.context.close();
  });

  await check('Escape cancels the offer and closes; the offer is gone', async () => {
    fresh();
    const w = await fileInfo('https://files.example.test/a.bin');
    await until('the name', async () => (await w.page.getByLabel('File name').inputValue()) === 'a.bin');
    await w.page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('cancel_pending').map((c) => c.args), [{ id: w.id }]);
    assert.equal(adds.offers.has(w.id), false);
    await w.context.close();
  });

  await check('An offer that expired shows its toast and cannot be added; Cancel still closes', async () => {
    fresh();
    const id = adds.offer('https://files.example.test/gone.bin');
    adds.offers.delete(id);
    const w = await openWindow(`fileinfo-${id}`, `/fileinfo/${id}`, { width: 560, height: 300 });
    await w.page.getByText('This download is no longer available: this download offer has expired').waitFor();
    assert.ok(await w.page.getByRole('button', { name: 'Download', exact: true }).isDisabled());
    assert.ok(await w.page.getByRole('button', { name: 'Later' }).isDisabled());
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    await w.context.close();
  });

  await check('A web page shows the warning; a refused add keeps the window with its toast (dark theme)', async () => {
    fresh();
    const url = 'https://www.example.test/refuse/article';
    const w = await fileInfo(url, {
      theme: 'midnight',
      offer: { source: 'clipboard' },
      probe: { answer: probeAnswer(url, { fileName: 'article.html', mime: 'text/html', resumable: false, warning: 'This address is a web page, not a file.' }) },
    });
    const { page } = w;
    await page.getByText('This address is a web page, not a file.').waitFor();
    await page.getByText("Can't resume").waitFor();
    await page.getByText('Jorv picked this link up from the clipboard.').waitFor();
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByText('Could not add the download: the server refused the address').waitFor();
    assert.equal(callsOf('close_window').length, 0);
    await page.waitForTimeout(800);
    await page.screenshot({ path: join(screens, 'fileinfo-midnight-warning.png') });
    await page.getByRole('button', { name: 'Stop grabbing copied links' }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('patch_settings')[0].args, { patch: { monitorClipboard: false } });
    assert.equal(callsOf('cancel_pending').length, 1);
    bridge.state.settings.monitorClipboard = true;
    bridge.state.settings.theme = 'light';
    await w.context.close();
  });

  await check('An edited address is probed once typing stops; the older, slower answer is ignored', async () => {
    fresh();
    const first = 'https://files.example.test/slow/first.zip';
    const second = 'https://files.example.test/second.7z';
    adds.probes.set(second, { answer: probeAnswer(second, { size: 2048, category: 'compressed', saveDir: '/home/user/Downloads/Compressed' }) });
    const w = await fileInfo(first, { probe: { delay: 2500, answer: probeAnswer(first, { size: 4096 }) } });
    const { page } = w;
    await page.getByText('Checking address…').waitFor();
    await page.getByLabel('Address').fill(second);
    await until('probe_url', () => callsOf('probe_url').length === 1, 3000);
    assert.deepEqual(callsOf('probe_url')[0].args, { req: { url: second, referer: null, kind: null } });
    await until('the new name', async () => (await page.getByLabel('File name').inputValue()) === 'second.7z');
    await page.waitForTimeout(2200);
    assert.equal(await page.getByLabel('File name').inputValue(), 'second.7z');
    assert.equal(await page.getByLabel('Save to').inputValue(), '/home/user/Downloads/Compressed');
    await page.getByText('2.00 KB').waitFor();
    // A name the user typed survives the next probe.
    await page.getByLabel('File name').fill('mine.7z');
    await page.getByLabel('Address').fill(first.replace('slow/', ''));
    await until('a second probe_url', () => callsOf('probe_url').length === 2, 3000);
    await page.waitForTimeout(300);
    assert.equal(await page.getByLabel('File name').inputValue(), 'mine.7z');
    await page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    await w.context.close();
  });

  await check('Duplicates: an existing file offers two answers, a listed download three', async () => {
    fresh();
    const url = 'https://files.example.test/report.pdf';
    const w = await fileInfo(url, { probe: { answer: probeAnswer(url, { fileExists: true }) } });
    await w.page.getByText('File exists.').waitFor();
    assert.equal(await w.page.getByRole('radio').count(), 2);
    await w.page.getByRole('radio', { name: 'Overwrite' }).check();
    await w.page.getByRole('button', { name: 'Download', exact: true }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.equal(callsOf('confirm_pending')[0].args.req.duplicateAction, 'overwrite');
    await w.context.close();

    fresh();
    const url2 = 'https://files.example.test/again.pdf';
    const w2 = await fileInfo(url2, { probe: { answer: probeAnswer(url2, { duplicateOf: 8 }) } });
    await w2.page.getByText('Already in the list.').waitFor();
    await w2.page.getByRole('radio', { name: 'Resume existing' }).check();
    await w2.page.getByRole('button', { name: 'Download', exact: true }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.equal(callsOf('confirm_pending')[0].args.req.duplicateAction, 'resume');
    await w2.context.close();
  });

  await check('A video page: yt-dlp installs with progress, the new probe gives qualities, audio only renames', async () => {
    fresh();
    const url = 'https://video.example.test/watch?v=abc';
    const media = {
      kind: 'site',
      variants: [
        { id: '137', label: '1080p', width: 1920, height: 1080, bandwidth: null, codecs: null, size: 104857600 },
        { id: '22', label: '720p', width: 1280, height: 720, bandwidth: null, codecs: null, size: 52428800 },
      ],
      audio: [{ id: '140', label: 'm4a', width: null, height: null, bandwidth: null, codecs: null, size: 5242880 }],
      duration: 245, encrypted: false, live: false,
      site: { title: 'A clip', uploader: 'Someone', thumbnail: 'https://img.example.test/t.jpg', site: 'youtube', pageUrl: url, needsFfmpeg: true },
    };
    adds.probes.set(url, {
      answer: () =>
        adds.state.toolInstalled
          ? probeAnswer(url, { fileName: 'A clip.mp4', kind: 'site', category: 'video', saveDir: '/home/user/Videos', media, resumable: false })
          : probeAnswer(url, { fileName: 'watch', kind: 'site', needsTool: 'yt-dlp', warning: 'yt-dlp is not installed' }),
    });
    const w = await fileInfo(url, { offer: { kind: 'site' } });
    const { page } = w;
    await page.getByText('Jorv needs yt-dlp for videos from websites').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Download', exact: true }).isDisabled(), 'a site page without media cannot be downloaded');
    await page.getByRole('button', { name: 'Install yt-dlp' }).click();
    await page.getByText(/Installing yt-dlp… .* of 36.00 MB/).waitFor();
    await page.screenshot({ path: join(screens, 'fileinfo-installing.png') });
    await until('the media name', async () => (await page.getByLabel('File name').inputValue()) === 'A clip.mp4');
    await page.getByText('YouTube').waitFor();
    await page.getByText('~100.00 MB', { exact: true }).waitFor();
    await page.getByText('4:05').waitFor();
    await page.getByText(/sudo apt install ffmpeg/).waitFor();
    const quality = page.getByLabel('Quality');
    await quality.selectOption('__jorv_audio_only__');
    assert.equal(await page.getByLabel('File name').inputValue(), 'A clip.m4a');
    await page.getByText('~5.00 MB', { exact: true }).waitFor();
    await quality.selectOption('22');
    assert.equal(await page.getByLabel('File name').inputValue(), 'A clip.mp4');
    await page.waitForTimeout(800);
    await page.screenshot({ path: join(screens, 'fileinfo-video.png') });
    await page.getByLabel('Play while downloading').check();
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    const { req } = callsOf('confirm_pending')[0].args;
    assert.equal(req.kind, 'site');
    assert.equal(req.mediaVariant, '22');
    assert.equal(req.mediaAudio, '140');
    assert.equal(req.mediaAudioOnly, false);
    assert.equal(req.sizeHint, 52428800);
    assert.equal(req.playWhileDownloading, true);
    assert.equal(req.saveDir, '/home/user/Videos');
    await until('the box stored in ui', () => bridge.state.settings.ui?.playWhileDownloading === true);
    await w.context.close();
  });

  await check('An encrypted stream disables Download and Later; Cancel still drops the offer', async () => {
    fresh();
    const url = 'https://cdn.example.test/movie/master.m3u8';
    const w = await fileInfo(url, {
      probe: { answer: probeAnswer(url, { fileName: 'master.mp4', kind: 'hls', media: { kind: 'hls', variants: [], audio: [], duration: null, encrypted: true, live: true } }) },
    });
    await w.page.getByText('Encrypted (DRM) stream — can\'t be saved.').waitFor();
    assert.equal(await w.page.getByText("Live stream — can't be saved yet.").count(), 0);
    assert.ok(await w.page.getByRole('button', { name: 'Download', exact: true }).isDisabled());
    assert.ok(await w.page.getByRole('button', { name: 'Later' }).isDisabled());
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.equal(callsOf('cancel_pending').length, 1);
    await w.context.close();
  });

  const pageLinks = () => [
    linkOf('https://www.example.test/about.html', 'About us'),
    linkOf('https://www.example.test/files/manual.pdf', 'The manual'),
    linkOf('https://www.example.test/index.html', 'Home'),
    linkOf('https://www.example.test/files/tools.zip'),
    linkOf('https://www.example.test/files/data.zip', 'Data set'),
  ];

  await check('Links: pages start unticked, type chips by count, a filter then Download adds only the visible ticked links', async () => {
    fresh();
    const id = adds.list(pageLinks(), { pageUrl: 'https://www.example.test/files/' });
    const w = await openWindow(`links-${id}`, `/links/${id}`, { width: 700, height: 480 });
    const { page } = w;
    assert.equal(await page.title(), 'Download links');
    await page.getByText('5 links from the web page').waitFor();
    const chips = await page.locator('.chip').allTextContents();
    assert.deepEqual(chips.map((t) => t.replace(/\s+/g, ' ').trim()), ['html 2', 'zip 2', 'pdf 1']);
    await page.getByText('3 of 5 selected').waitFor();
    const primary = page.getByRole('button', { name: 'Download 3 files' });
    await until('the primary button to take the focus', () => focused(primary));
    await page.screenshot({ path: join(screens, 'links-light.png') });

    await page.getByRole('button', { name: /^zip/ }).click();
    await page.getByText('2 of 2 selected').waitFor();
    await page.getByRole('button', { name: 'Show all' }).click();
    await page.getByLabel('Filter').fill('DATA');
    await page.getByText('1 of 1 selected').waitFor();
    await page.getByRole('button', { name: 'Download 1 file' }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('add_links')[0].args.req, {
      pendingId: id, urls: ['https://www.example.test/files/data.zip'], saveDir: null, category: null, queueId: null, startNow: true,
    });
    assert.deepEqual(callsOf('close_window')[0].args, { label: `links-${id}` });
    await w.context.close();
  });

  await check('Links with the keyboard: Invert, folder, category and queue; Later adds unstarted (dark theme)', async () => {
    fresh();
    bridge.state.settings.theme = 'nord';
    const id = adds.list(pageLinks(), { source: 'batch' });
    const w = await openWindow(`links-${id}`, `/links/${id}`, { width: 700, height: 480 });
    const { page } = w;
    await page.getByText('5 links from the batch pattern').waitFor();
    await page.getByRole('button', { name: 'Invert' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('2 of 5 selected').waitFor();
    await page.getByPlaceholder('Category folders (automatic)').fill('  /srv/pages  ');
    await page.getByLabel('Category').selectOption('general');
    await page.getByLabel('Queue').selectOption('main');
    await page.screenshot({ path: join(screens, 'links-nord.png') });
    await page.getByRole('button', { name: 'Later' }).focus();
    await page.keyboard.press('Enter');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('add_links')[0].args.req, {
      pendingId: id, urls: ['https://www.example.test/about.html', 'https://www.example.test/index.html'], saveDir: '/srv/pages',
      category: 'general', queueId: 'main', startNow: false,
    });
    bridge.state.settings.theme = 'light';
    await w.context.close();
  });

  await check('Links: everything filtered away turns the header box off and disables Download; Escape cancels', async () => {
    fresh();
    const id = adds.list(pageLinks());
    const w = await openWindow(`links-${id}`, `/links/${id}`, { width: 700, height: 480 });
    const { page } = w;
    await page.getByText('3 of 5 selected').waitFor();
    await page.getByLabel('Filter').fill('nothing-like-this');
    await page.getByText('Nothing matches the filter.').waitFor();
    assert.equal(await page.getByRole('checkbox', { name: 'All' }).isChecked(), false);
    assert.ok(await page.getByRole('button', { name: 'Download files' }).isDisabled());
    await page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('cancel_pending_links').map((c) => c.args), [{ id }]);
    assert.equal(adds.lists.has(id), false);
    await w.context.close();
  });

  await check('no page reported a content-security-policy violation', async () => {
    assert.deepEqual(bridge.pageEvents.filter((e) => e.name === 'jorv-csp-violation'), []);
  });
} finally {
  await browser.close();
  await bridge.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);

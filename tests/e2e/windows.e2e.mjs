// Drives the File Info, Links, Options and Leftover partial files windows of the built front end in Debian's
// chromium against the fake bridge, with the keyboard where a user would. Screenshots go to <out>/screens.
// Usage: node windows.e2e.mjs --dist DIR --out DIR
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { openFakeWindow, startFakeBridge } from './fake-bridge.mjs';
import { arg, fitted, launchChromium, settled, until } from './support.mjs';
import { fakeAdds, linkOf, probeAnswer } from './fake-adds.mjs';
import { defaultSettings, fakeOptions } from './fake-options.mjs';

const dist = resolve(arg('dist'));
const out = resolve(arg('out'));
const screens = join(out, 'screens');
mkdirSync(screens, { recursive: true });

const CATEGORIES = [
  { id: 'general', name: 'General', extensions: [], saveDir: '/home/user/Downloads', builtin: true, sites: [] },
  {
    id: 'compressed',
    name: 'Compressed',
    extensions: ['zip', '7z'],
    saveDir: '/home/user/Downloads/Compressed',
    builtin: true,
    sites: [],
  },
  { id: 'video', name: 'Video', extensions: ['mp4', 'mkv'], saveDir: '/home/user/Videos', builtin: true, sites: [] },
];

const browser = await launchChromium();
const adds = fakeAdds();
const opts = fakeOptions();
const bridge = await startFakeBridge({
  dist,
  settings: { ...defaultSettings(), categories: CATEGORIES },
  commands: (ctx) => ({ ...adds.commands(ctx), ...opts.commands(ctx) }),
});

function openWindow(label, hash, viewport) {
  bridge.pageEvents.length = 0;
  return openFakeWindow(browser, bridge, label, hash, viewport);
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
  await test('File Info shows the probe, and Download from the keyboard confirms and closes', async () => {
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
    await settled(page);
    await page.screenshot({ path: join(screens, 'fileinfo-light.png') });
    await page.keyboard.press('Enter');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('close_window')[0].args, { label: w.label });
    const [confirm] = callsOf('confirm_pending');
    assert.equal(confirm.args.id, w.id);
    assert.deepEqual(confirm.args.req, {
      url,
      fileName: 'ubuntu-24.04-desktop-amd64.iso',
      saveDir: '/home/user/Downloads',
      category: 'general',
      description: null,
      referer: 'https://www.example.test/get',
      startNow: true,
      queueId: null,
      duplicateAction: null,
      kind: 'http',
      mediaVariant: null,
      mediaAudio: null,
      mediaAudioOnly: false,
      playWhileDownloading: false,
      sizeHint: 6114656256,
      rememberDir: false,
    });
    assert.equal(callsOf('cancel_pending').length, 0);
    assert.deepEqual(w.console, []);
    await w.context.close();
  });

  await test('Later puts the download into the queue chosen from its menu, by keyboard', async () => {
    fresh();
    const url = 'https://files.example.test/backup.zip';
    const w = await fileInfo(url, {
      probe: {
        answer: probeAnswer(url, { size: 1048576, category: 'compressed', saveDir: '/home/user/Downloads/Compressed' }),
      },
    });
    const { page } = w;
    await page.getByText('1.00 MB').waitFor();
    await page.getByLabel('Note').fill('weekly');
    // the window has fitted its height before the menu opens (a resize closes a popup)
    await until('the window to fit', () => bridge.platformOps.some((o) => o.op === 'set_size'));
    await fitted(page);
    const later = page.getByRole('button', { name: 'Later' });
    await later.focus();
    await page.keyboard.press('Enter');
    const first = page.getByRole('menuitem', { name: 'Add to “Main download queue”' });
    await until('the menu to take the focus', () => focused(first));
    await page.getByRole('menuitem', { name: "Don't add to a queue" }).waitFor();
    await page.screenshot({ path: join(screens, 'fileinfo-later-menu.png') });
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await until('Night to have the focus', () => focused(page.getByRole('menuitem', { name: 'Add to “Night”' })));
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

  await test("Enter in File Info's fields does what Download does; Escape in a field cancels", async () => {
    fresh();
    const url = 'https://files.example.test/enter.bin';
    const w = await fileInfo(url, { probe: { answer: probeAnswer(url, { size: 1048576 }) } });
    const { page } = w;
    await page.getByText('1.00 MB').waitFor();
    const name = page.getByLabel('File name');
    await name.fill('typed.bin');
    await name.press('Enter');
    await until('close_window', () => callsOf('close_window').length === 1);
    const [confirm] = callsOf('confirm_pending');
    assert.equal(confirm.args.req.fileName, 'typed.bin');
    assert.equal(confirm.args.req.startNow, true);
    await w.context.close();

    fresh();
    const again = await fileInfo('https://files.example.test/escape.bin');
    await until('the name', async () => (await again.page.getByLabel('File name').inputValue()) === 'escape.bin');
    await again.page.getByLabel('Note').fill('typed');
    await again.page.getByLabel('Note').press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(
      callsOf('cancel_pending').map((c) => c.args),
      [{ id: again.id }],
    );
    assert.equal(callsOf('confirm_pending').length, 0);
    await again.context.close();
  });

  await test('Escape cancels the offer and closes; the offer is gone', async () => {
    fresh();
    const w = await fileInfo('https://files.example.test/a.bin');
    await until('the name', async () => (await w.page.getByLabel('File name').inputValue()) === 'a.bin');
    await w.page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(
      callsOf('cancel_pending').map((c) => c.args),
      [{ id: w.id }],
    );
    assert.equal(adds.offers.has(w.id), false);
    await w.context.close();
  });

  await test('An offer that expired shows its toast and cannot be added; Cancel still closes', async () => {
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

  await test('A web page shows the warning; a refused add keeps the window with its toast (dark theme)', async () => {
    fresh();
    const url = 'https://www.example.test/refuse/article';
    const w = await fileInfo(url, {
      theme: 'midnight',
      offer: { source: 'clipboard' },
      probe: {
        answer: probeAnswer(url, {
          fileName: 'article.html',
          mime: 'text/html',
          resumable: false,
          warning: 'This address is a web page, not a file.',
        }),
      },
    });
    const { page } = w;
    await page.getByText('This address is a web page, not a file.').waitFor();
    await page.getByText("Can't resume").waitFor();
    await page.getByText('Jorv picked this link up from the clipboard.').waitFor();
    await page.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByText('Could not add the download: the server refused the address').waitFor();
    assert.equal(callsOf('close_window').length, 0);
    await settled(page);
    await page.screenshot({ path: join(screens, 'fileinfo-midnight-warning.png') });
    await page.getByRole('button', { name: 'Stop grabbing copied links' }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.deepEqual(callsOf('patch_settings')[0].args, { patch: { monitorClipboard: false } });
    assert.equal(callsOf('cancel_pending').length, 1);
    bridge.state.settings.monitorClipboard = true;
    bridge.state.settings.theme = 'light';
    await w.context.close();
  });

  await test('An edited address is probed once typing stops; the older, slower answer is ignored', async () => {
    fresh();
    const first = 'https://files.example.test/slow/first.zip';
    const second = 'https://files.example.test/second.7z';
    adds.probes.set(second, {
      answer: probeAnswer(second, { size: 2048, category: 'compressed', saveDir: '/home/user/Downloads/Compressed' }),
    });
    const w = await fileInfo(first, { probe: { delay: 2500, answer: probeAnswer(first, { size: 4096 }) } });
    const { page } = w;
    await page.getByText('Checking address…').waitFor();
    await until('the offer to load', async () => (await page.getByLabel('Address').inputValue()) === first);
    await page.getByLabel('Address').fill(second);
    await until('probe_url', () => callsOf('probe_url').length === 1, 15000);
    assert.deepEqual(callsOf('probe_url')[0].args, { req: { url: second, referer: null, kind: null } });
    await until('the new name', async () => (await page.getByLabel('File name').inputValue()) === 'second.7z');
    await bridge.answered(page, callsOf('probe_pending')[0]);
    assert.equal(await page.getByLabel('File name').inputValue(), 'second.7z');
    assert.equal(await page.getByLabel('Save to').inputValue(), '/home/user/Downloads/Compressed');
    await page.getByText('2.00 KB').waitFor();
    // A name the user typed survives the next probe.
    await page.getByLabel('File name').fill('mine.7z');
    await page.getByLabel('Address').fill(first.replace('slow/', ''));
    await until('a second probe_url', () => callsOf('probe_url').length === 2, 15000);
    await bridge.answered(page, callsOf('probe_url')[1]);
    assert.equal(await page.getByLabel('File name').inputValue(), 'mine.7z');
    await page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    await w.context.close();
  });

  await test('the answer for the offered address, come while the user edits it, leaves the edit alone', async () => {
    fresh();
    const first = 'https://files.example.test/held/first.zip';
    const second = 'https://files.example.test/third.7z';
    adds.probes.set(second, { answer: probeAnswer(second, { size: 2048 }) });
    let answer;
    const held = new Promise((r) => (answer = r));
    bridge.hooks.hold = (name) => (name === 'probe_pending' ? held : null);
    const w = await fileInfo(first, { probe: { answer: probeAnswer(first, { size: 4096 }) } });
    const { page } = w;
    try {
      await until('the offer to load', async () => (await page.getByLabel('Address').inputValue()) === first);
      await until('the probe of the offer', () => callsOf('probe_pending').length === 1);
      await page.getByLabel('Address').fill(second);
      // Answered within the pause that ends the typing: the probe of the edited address has not begun.
      answer();
      await bridge.answered(page, callsOf('probe_pending')[0]);
      assert.equal(await page.getByLabel('Address').inputValue(), second);
      await until('probe_url', () => callsOf('probe_url').length === 1, 5000);
      assert.equal(callsOf('probe_url')[0].args.req.url, second);
      await until('the new name', async () => (await page.getByLabel('File name').inputValue()) === 'third.7z');
    } finally {
      bridge.hooks.hold = null;
      answer();
    }
    await page.keyboard.press('Escape');
    await until('close_window', () => callsOf('close_window').length === 1);
    await w.context.close();
  });

  await test('Duplicates: an existing file offers two answers, a listed download three', async () => {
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
    const w2 = await fileInfo(url2, {
      probe: { answer: probeAnswer(url2, { duplicateOf: 8, freeName: 'again (1).pdf' }) },
    });
    await w2.page.getByText('Already in the list.').waitFor();
    // The rename shows the name it will use.
    await w2.page.getByRole('radio', { name: 'New name: again (1).pdf' }).waitFor();
    await settled(w2.page);
    await w2.page.screenshot({ path: join(screens, 'fileinfo-duplicate-new-name.png') });
    await w2.page.getByRole('radio', { name: 'Resume existing' }).check();
    await w2.page.getByRole('button', { name: 'Download', exact: true }).click();
    await until('close_window', () => callsOf('close_window').length === 1);
    assert.equal(callsOf('confirm_pending')[0].args.req.duplicateAction, 'resume');
    await w2.context.close();
  });

  await test('A video page: yt-dlp installs with progress, the new probe gives qualities, audio only renames', async () => {
    fresh();
    const url = 'https://video.example.test/watch?v=abc';
    const media = {
      kind: 'site',
      variants: [
        { id: '137', label: '1080p', width: 1920, height: 1080, bandwidth: null, codecs: null, size: 104857600 },
        { id: '22', label: '720p', width: 1280, height: 720, bandwidth: null, codecs: null, size: 52428800 },
      ],
      audio: [{ id: '140', label: 'm4a', width: null, height: null, bandwidth: null, codecs: null, size: 5242880 }],
      duration: 245,
      encrypted: false,
      live: false,
      site: {
        title: 'A clip',
        uploader: 'Someone',
        thumbnail: 'https://img.example.test/t.jpg',
        site: 'youtube',
        pageUrl: url,
        needsFfmpeg: true,
      },
    };
    adds.probes.set(url, {
      answer: () =>
        adds.state.toolInstalled
          ? probeAnswer(url, {
              fileName: 'A clip.mp4',
              kind: 'site',
              category: 'video',
              saveDir: '/home/user/Videos',
              media,
              resumable: false,
            })
          : probeAnswer(url, {
              fileName: 'watch',
              kind: 'site',
              needsTool: 'yt-dlp',
              warning: 'yt-dlp is not installed',
            }),
    });
    const w = await fileInfo(url, { offer: { kind: 'site' } });
    const { page } = w;
    await page.getByText('Jorv needs yt-dlp for videos from websites').waitFor();
    assert.ok(
      await page.getByRole('button', { name: 'Download', exact: true }).isDisabled(),
      'a site page without media cannot be downloaded',
    );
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
    await settled(page);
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

  await test('An encrypted stream disables Download and Later; Cancel still drops the offer', async () => {
    fresh();
    const url = 'https://cdn.example.test/movie/master.m3u8';
    const w = await fileInfo(url, {
      probe: {
        answer: probeAnswer(url, {
          fileName: 'master.mp4',
          kind: 'hls',
          media: { kind: 'hls', variants: [], audio: [], duration: null, encrypted: true, live: true },
        }),
      },
    });
    await w.page.getByText("Encrypted (DRM) stream — can't be saved.").waitFor();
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

  await test('Links: pages start unticked, type chips by count, a filter then Download adds only the visible ticked links', async () => {
    fresh();
    const id = adds.list(pageLinks(), { pageUrl: 'https://www.example.test/files/' });
    const w = await openWindow(`links-${id}`, `/links/${id}`, { width: 700, height: 480 });
    const { page } = w;
    assert.equal(await page.title(), 'Download links');
    await page.getByText('5 links from the web page').waitFor();
    const chips = await page.locator('.chip').allTextContents();
    assert.deepEqual(
      chips.map((t) => t.replace(/\s+/g, ' ').trim()),
      ['html 2', 'zip 2', 'pdf 1'],
    );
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
      pendingId: id,
      urls: ['https://www.example.test/files/data.zip'],
      saveDir: null,
      category: null,
      queueId: null,
      startNow: true,
    });
    assert.deepEqual(callsOf('close_window')[0].args, { label: `links-${id}` });
    await w.context.close();
  });

  await test('Links: the first Enter presses Download wherever the page has the keyboard but on a control of its own', async () => {
    // The Enter that pressed OK in the batch dialog is let go here; the page may have no focused element when
    // the window gets the keyboard, or the user is in the filter.
    const cases = [
      ['nothing focused', (page) => page.evaluate(() => document.activeElement?.blur())],
      ['in the filter', (page) => page.getByLabel('Filter').focus()],
      ['on the primary button', async () => {}],
    ];
    for (const [where, place] of cases) {
      fresh();
      const id = adds.list(pageLinks(), { source: 'batch' });
      const w = await openWindow(`links-${id}`, `/links/${id}`, { width: 700, height: 480 });
      const { page } = w;
      await page.getByText('3 of 5 selected').waitFor();
      await until('the primary button to take the focus', () =>
        focused(page.getByRole('button', { name: 'Download 3 files' })),
      );
      await place(page);
      await page.keyboard.up('Enter');
      await page.keyboard.press('Enter');
      await until(`add_links (${where})`, () => callsOf('add_links').length === 1);
      assert.equal(callsOf('add_links')[0].args.req.startNow, true, where);
      await until('close_window', () => callsOf('close_window').length === 1);
      await w.context.close();
    }
  });

  await test('Links with the keyboard: Invert, folder, category and queue; Later adds unstarted (dark theme)', async () => {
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
      pendingId: id,
      urls: ['https://www.example.test/about.html', 'https://www.example.test/index.html'],
      saveDir: '/srv/pages',
      category: 'general',
      queueId: 'main',
      startNow: false,
    });
    bridge.state.settings.theme = 'light';
    await w.context.close();
  });

  await test('Links: everything filtered away turns the header box off and disables Download; Escape cancels', async () => {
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
    assert.deepEqual(
      callsOf('cancel_pending_links').map((c) => c.args),
      [{ id }],
    );
    assert.equal(adds.lists.has(id), false);
    await w.context.close();
  });

  const PAGE_LABELS = [
    ['general', 'General'],
    ['themes', 'Appearance'],
    ['filetypes', 'File Types'],
    ['saveto', 'Save To'],
    ['downloads', 'Downloads'],
    ['connection', 'Connection'],
    ['speed', 'Speed'],
    ['logins', 'Site Logins'],
    ['sounds', 'Sounds'],
    ['antivirus', 'Antivirus'],
    ['browser', 'Browser Integration'],
  ];
  const resetSettings = (over = {}) => {
    bridge.state.settings = { ...defaultSettings(), categories: CATEGORIES, ...over };
  };
  // No feedback prompt of its own: its timer would take the keys of a case that closes and reopens Options.
  async function openOptions(theme = 'light', over = {}) {
    resetSettings({ theme, ui: { feedbackPrompt: 'never' }, ...over });
    fresh();
    const w = await openWindow('main', '/', { width: 1000, height: 720 });
    await w.page.keyboard.press('Control+Comma');
    const dlg = w.page.getByRole('dialog', { name: 'Options' });
    await dlg.waitFor();
    const nav = dlg.getByRole('navigation', { name: 'Options' });
    const go = async (label) => {
      await nav.getByRole('button', { name: label, exact: true }).click();
      await until(
        `the ${label} page`,
        async () => (await nav.locator('[aria-current="page"]').textContent()) === label,
      );
    };
    return { ...w, dlg, nav, go };
  }
  // the dialog's saves: patches of settings, not only of the windows' ui entries
  const saves = () =>
    callsOf('patch_settings')
      .map((c) => c.args.patch)
      .filter((p) => Object.keys(p).some((k) => k !== 'ui'));

  await test("Options: the page list's arrow keys, Home and End move through its pages with the focus", async () => {
    const w = await openOptions();
    const { page, nav, go } = w;
    await go('General');
    const current = async () => (await nav.locator('[aria-current="page"]').textContent()).trim();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    for (const [key, label] of [
      ['ArrowDown', 'Appearance'],
      ['ArrowDown', 'File Types'],
      ['ArrowUp', 'Appearance'],
      ['End', 'Browser Integration'],
      ['ArrowDown', 'Browser Integration'],
      ['Home', 'General'],
      ['ArrowUp', 'General'],
    ]) {
      await page.keyboard.press(key);
      await until(`${key} to show ${label}`, async () => (await current()) === label);
      assert.equal(await focused(), label, key);
    }
    assert.deepEqual(w.console, []);
    await w.context.close();
  });

  await test('Options: the usage statistics switch is there only in a run that can send a report', async () => {
    const asIs = bridge.commands.app_info;
    try {
      for (const sends of [true, false]) {
        bridge.commands.app_info = (args) => ({ ...asIs(args), sendsStats: sends });
        const w = await openOptions();
        await w.go('General');
        await w.dlg.getByRole('switch', { name: 'Show system notifications' }).waitFor();
        for (const call of callsOf('app_info')) await bridge.answered(w.page, call);
        const sw = w.dlg.getByRole('switch', { name: 'Send anonymous usage statistics' });
        assert.equal(await sw.count(), sends ? 1 : 0, `sends ${sends}`);
        assert.equal(await w.dlg.getByText("What's sent").count(), sends ? 1 : 0, `sends ${sends}`);
        if (!sends) await w.page.screenshot({ path: join(screens, 'options-general-no-stats.png') });
        assert.deepEqual(w.console, []);
        await w.context.close();
      }
    } finally {
      bridge.commands.app_info = asIs;
    }
  });

  await test('Options: every page drawn in a light and a dark theme', async () => {
    for (const theme of ['light', 'midnight']) {
      const w = await openOptions(theme);
      for (const [id, label] of PAGE_LABELS) {
        await w.go(label);
        if (id === 'browser') await w.dlg.getByRole('button', { name: 'Chrome Web Store' }).waitFor();
        if (id === 'downloads') await w.dlg.getByRole('button', { name: 'Install yt-dlp' }).waitFor();
        if (id === 'connection')
          await w.dlg.getByRole('combobox', { name: 'Proxy', exact: true }).selectOption('manual');
        await w.page.screenshot({ path: join(screens, `options-${id}-${theme}.png`) });
      }
      assert.deepEqual(w.console, []);
      await w.context.close();
    }
  });

  await test("Options: edits are saved once with OK, over the latest settings; the engine's values come back", async () => {
    const w = await openOptions();
    const { page, dlg, go } = w;
    // the General page by keyboard: the first switch is focused-reachable and flips with Space
    const startMin = dlg.getByRole('switch', { name: 'Start minimized to the tray' });
    await startMin.focus();
    await page.keyboard.press('Space');
    assert.equal(await startMin.getAttribute('aria-checked'), 'true');
    await go('Downloads');
    await dlg.getByRole('combobox', { name: 'Connections per file', exact: true }).selectOption('16');
    const retryWait = dlg.locator('.prefs-row', { hasText: 'Wait between retries' }).locator('input');
    await retryWait.fill('0');
    await retryWait.blur();
    await go('Save To');
    await dlg.getByRole('textbox', { name: 'Folder', exact: true }).fill('/srv/incoming');
    await go('Speed');
    await dlg.getByRole('switch', { name: 'Limit the total download speed' }).click();
    const limit = dlg.locator('.prefs-row', { hasText: 'Speed limit' }).locator('input');
    await limit.fill('500');
    // the speed limiter of the status bar changes elsewhere meanwhile; the dialog changed the same key, so it wins
    bridge.state.settings = { ...bridge.state.settings, speedLimitEnabled: false, toolbarStyle: 'small' };
    bridge.broadcast('settings-changed', bridge.state.settings);
    await bridge.handled(page);
    assert.equal(saves().length, 0, 'nothing is sent before OK');
    // Enter in a number field presses OK
    await limit.focus();
    await page.keyboard.press('Enter');
    await until('the dialog to close', async () => (await dlg.count()) === 0);
    assert.equal(saves().length, 1);
    const [saved] = saves();
    assert.equal(saved.startMinimized, true);
    assert.equal(saved.maxConnections, 16);
    assert.equal(saved.retryDelaySecs, 0);
    assert.equal(saved.defaultSaveDir, '/srv/incoming');
    assert.equal(saved.speedLimitEnabled, true);
    assert.equal(saved.speedLimit, 500);
    assert.ok(!('toolbarStyle' in saved), 'only what the dialog changed is sent');
    assert.equal(bridge.state.settings.toolbarStyle, 'small', 'a change made elsewhere survives');
    assert.equal(bridge.state.settings.retryDelaySecs, 1);
    // opened again it shows what the engine keeps
    await page.keyboard.press('Control+Comma');
    await dlg.waitFor();
    await w.go('Downloads');
    assert.equal(
      await dlg.locator('.prefs-row', { hasText: 'Wait between retries' }).locator('input').inputValue(),
      '1',
    );
    await w.context.close();
  });

  await test('Options opens on the page last chosen unless a menu names one; a named page is not remembered', async () => {
    const w = await openOptions('light');
    const { page, dlg, nav, go } = w;
    const current = () => nav.locator('[aria-current="page"]').textContent();
    const reopened = async (open, want) => {
      await page.keyboard.press('Escape');
      await until('the dialog to close', async () => (await dlg.count()) === 0);
      await open();
      await dlg.waitFor();
      await until(`the ${want} page`, async () => (await current()) === want);
    };
    assert.equal(await current(), 'General');
    await go('Speed');
    await reopened(() => page.getByRole('button', { name: 'Options', exact: true }).first().click(), 'Speed');
    await reopened(() => bridge.broadcast('menu-action', 'options:proxy'), 'Connection');
    await reopened(() => page.getByRole('button', { name: 'Browser', exact: true }).click(), 'Browser Integration');
    await reopened(() => page.keyboard.press('Control+Comma'), 'Speed');
    await reopened(() => bridge.broadcast('menu-action', 'options'), 'Speed');
    await reopened(() => bridge.broadcast('menu-action', 'options:nonsense'), 'General');
    await reopened(async () => {
      await page.getByRole('menubar').getByRole('button', { name: 'Downloads', exact: true }).click();
      await page.getByRole('menuitem', { name: /^Options…/ }).click();
    }, 'Speed');
    // An Escape pressed the moment the dialog appears, before the page has painted it, still closes it.
    await page.keyboard.press('Escape');
    await until('the dialog to close', async () => (await dlg.count()) === 0);
    await page.evaluate(() => {
      new MutationObserver((_, seen) => {
        if (!document.querySelector('[role="dialog"]')) return;
        seen.disconnect();
        window.escapedAtOnce = true;
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.keyboard.press('Control+Comma');
    await until(
      'the dialog to appear and close at once',
      async () => (await page.evaluate(() => window.escapedAtOnce === true)) && (await dlg.count()) === 0,
      3000,
    );
    assert.equal(saves().length, 0);
    await w.context.close();
  });

  await test('Options: a change undone leaves Apply off and OK sends nothing; Cancel drops edits and the theme preview', async () => {
    const w = await openOptions();
    const { page, dlg, go } = w;
    const apply = dlg.getByRole('button', { name: 'Apply' });
    const sw = dlg.getByRole('switch', { name: 'Show system notifications' });
    await sw.click();
    assert.equal(await apply.isDisabled(), false);
    await sw.click();
    assert.equal(await apply.isDisabled(), true);
    await go('Appearance');
    const chosen = dlg.getByRole('radio', { name: 'Light' });
    await chosen.focus();
    await page.keyboard.press('ArrowRight');
    await until(
      'the window to preview the theme',
      async () => (await page.getAttribute('html', 'data-theme')) === 'dark',
    );
    await until('Dark to have the focus', () => focused(dlg.getByRole('radio', { name: 'Dark' })));
    await page.keyboard.press('ArrowDown');
    await until('Coffee to have the focus', () => focused(dlg.getByRole('radio', { name: 'Coffee' })));
    await page.keyboard.press('End');
    await until('the last card to have the focus', () => focused(dlg.getByRole('radio', { name: 'Rosé Pine Dawn' })));
    await page.keyboard.press('Escape');
    await until('the dialog to close', async () => (await dlg.count()) === 0);
    await until('the preview to end', async () => (await page.getAttribute('html', 'data-theme')) === 'light');
    assert.equal(saves().length, 0);
    // OK with nothing changed closes without a save
    await page.keyboard.press('Control+Comma');
    await dlg.waitFor();
    await dlg.getByRole('button', { name: 'OK' }).click();
    await until('the dialog to close', async () => (await dlg.count()) === 0);
    assert.equal(saves().length, 0);
    await w.context.close();
  });

  await test('Options: a proxy password travels once and an empty field keeps it; ports clamp as typed', async () => {
    const w = await openOptions();
    const { dlg, go, page } = w;
    await go('Connection');
    await dlg.getByRole('combobox', { name: 'Proxy', exact: true }).selectOption('manual');
    await dlg.getByRole('checkbox', { name: 'HTTP', exact: true }).check();
    await dlg.getByLabel('HTTP Host').fill('proxy.example.test');
    const port = dlg.locator('.opt-port input').first();
    await port.fill('70000');
    await until('the port to clamp', async () => (await port.inputValue()) === '65535');
    await port.fill('3128');
    await dlg.getByLabel('HTTP User').fill('me');
    await dlg.getByLabel('HTTP Password').fill('s3cret');
    await dlg.getByRole('button', { name: 'Apply' }).click();
    await until('a save', () => saves().length === 1);
    assert.deepEqual(saves()[0].proxy.http, { host: 'proxy.example.test', port: 3128, user: 'me', password: 's3cret' });
    assert.equal(opts.secrets.get('proxy:http'), 's3cret');
    await until(
      'the password field to be emptied',
      async () => (await dlg.getByLabel('HTTP Password').inputValue()) === '',
    );
    await page.screenshot({ path: join(screens, 'options-proxy-saved.png') });
    await dlg.getByLabel('HTTP User').fill('me2');
    await dlg.getByRole('button', { name: 'OK' }).click();
    await until('a second save', () => saves().length === 2);
    assert.equal(saves()[1].proxy.http.password, '');
    assert.equal(opts.secrets.get('proxy:http'), 's3cret');
    assert.equal(bridge.state.settings.proxy.http.user, 'me2');
    await w.context.close();
  });

  await test('Options: lists, categories, logins, sounds and the antivirus preset', async () => {
    const w = await openOptions('nord');
    const { dlg, go, page } = w;
    await go('File Types');
    const types = dlg.getByRole('textbox', { name: 'Jorv takes over downloads of these file types' });
    await types.fill('  .ZIP, .Rar pdf ..zip');
    await go('Save To');
    const names = dlg.getByRole('listbox', { name: 'Categories' }).getByRole('option');
    assert.equal(await dlg.getByRole('button', { name: 'Delete' }).isDisabled(), true, 'a built-in category stays');
    await dlg.getByRole('button', { name: 'Add…' }).click();
    assert.equal(await names.count(), 4);
    assert.equal(await dlg.getByRole('textbox', { name: 'Name' }).inputValue(), 'New category');
    await dlg.getByRole('textbox', { name: 'Extensions' }).fill('.ISO img');
    await page.screenshot({ path: join(screens, 'options-saveto-new.png') });
    await go('Site Logins');
    await dlg.getByText('No saved logins.').waitFor();
    await dlg.getByRole('button', { name: 'Add login' }).click();
    await dlg.getByRole('textbox', { name: 'User' }).fill('ann');
    await dlg.getByLabel('Password').fill('pw');
    await go('Sounds');
    await dlg.getByRole('button', { name: 'Play it now' }).first().click();
    await until('play_sound', () => callsOf('play_sound').length === 1);
    assert.deepEqual(callsOf('play_sound')[0].args, { kind: 'complete', file: '' });
    await dlg.getByRole('switch', { name: 'A queue starts' }).click();
    await go('Antivirus');
    await dlg.getByRole('switch', { name: 'Scan every downloaded file with an antivirus program' }).click();
    await dlg.getByRole('combobox', { name: 'Preset', exact: true }).selectOption({ label: 'ClamAV' });
    assert.equal(await dlg.getByRole('textbox', { name: 'Program' }).inputValue(), '/usr/bin/clamscan');
    await dlg.getByRole('textbox', { name: 'Arguments' }).fill('--no-summary  "[File]"');
    assert.equal(
      await dlg.getByRole('combobox', { name: 'Preset', exact: true }).inputValue(),
      '',
      'other arguments are Custom',
    );
    await dlg.getByRole('button', { name: 'OK' }).click();
    await until('a save', () => saves().length === 1);
    const [s] = saves();
    assert.deepEqual(s.captureExtensions, ['zip', 'rar', 'pdf', '.zip']);
    const added = s.categories[3];
    assert.match(added.id, /^user-[0-9a-z]+$/);
    assert.deepEqual(
      { ...added, id: '' },
      {
        id: '',
        name: 'New category',
        extensions: ['iso', 'img'],
        saveDir: '/home/user/Downloads/New category',
        builtin: false,
        sites: [],
      },
    );
    assert.match(s.siteLogins[0].id, /^l[0-9a-z]+$/);
    assert.equal(s.siteLogins[0].user, 'ann');
    assert.equal(opts.secrets.get(`login:${s.siteLogins[0].id}`), 'pw');
    assert.equal(s.sounds.queueStart, true);
    assert.deepEqual(s.antivirus, { enabled: true, program: '/usr/bin/clamscan', args: '--no-summary  "[File]"' });
    await w.context.close();
  });

  await test('Options: Reset asks first; Import replaces unsaved edits; the integration page retries a failure', async () => {
    const w = await openOptions();
    const { dlg, go, page } = w;
    await dlg.getByRole('switch', { name: 'Ask before deleting downloads' }).click();
    await dlg.getByRole('button', { name: 'Reset…' }).click();
    const confirm = page.getByRole('dialog', { name: 'Reset settings' });
    await confirm
      .getByText('Put every option back to its default value? Your downloads and queues are kept.')
      .waitFor();
    await page.screenshot({ path: join(screens, 'options-reset-confirm.png') });
    await page.keyboard.press('Enter');
    await until('reset_settings', () => callsOf('reset_settings').length === 1);
    await until(
      'the edit to be dropped',
      async () =>
        (await dlg.getByRole('switch', { name: 'Ask before deleting downloads' }).getAttribute('aria-checked')) ===
        'true',
    );
    assert.equal(await dlg.getByRole('button', { name: 'Apply' }).isDisabled(), true);

    await dlg.getByRole('switch', { name: 'Show system notifications' }).click();
    bridge.state.dialogAnswers = ['/home/user/jorv-settings.json'];
    await dlg.getByRole('button', { name: 'Import…' }).click();
    await until('import_settings', () => callsOf('import_settings').length === 1);
    assert.deepEqual(callsOf('import_settings')[0].args, { path: '/home/user/jorv-settings.json' });
    await page.getByText('Settings imported.').waitFor();
    assert.equal(
      await dlg.getByRole('switch', { name: 'Show system notifications' }).getAttribute('aria-checked'),
      'true',
    );
    await until(
      'the imported theme to be previewed',
      async () => (await page.getAttribute('html', 'data-theme')) === 'nord',
    );
    opts.state.failIntegration = 'the browsers cannot be read';
    await go('Browser Integration');
    await dlg.getByText('Could not read the integration status: the browsers cannot be read').waitFor();
    opts.state.failIntegration = null;
    await dlg.getByRole('button', { name: 'Retry' }).click();
    await dlg.getByText('Connected').waitFor();
    await dlg.getByText('Not added').waitFor();
    await dlg.getByRole('button', { name: 'Add to Firefox' }).click();
    await until('install_integration', () => callsOf('install_integration').length === 1);
    assert.ok(bridge.platformOps.some((o) => o.op === 'open_url' && /addons\.mozilla\.org/.test(o.args.url)));
    await w.context.close();
  });

  await test('Leftover partial files: listed all selected, deleted after a confirmation, scanned again', async () => {
    const w = await openOptions();
    const { dlg, go, page } = w;
    await go('Downloads');
    await dlg.getByRole('button', { name: 'Find leftover partial files…' }).click();
    const lw = page.getByRole('dialog', { name: 'Leftover partial files' });
    await lw.getByText('big-file.iso.jorvpart').waitFor();
    await lw.getByText('3 items, 3.05 GB · 3 selected (3.05 GB)').waitFor();
    await page.screenshot({ path: join(screens, 'orphans-light.png') });
    await lw.getByText('big-file.iso.jorvpart').click();
    await lw.getByText('3 items, 3.05 GB · 2 selected (51.00 MB)').waitFor();
    await lw.getByRole('button', { name: 'Delete selected' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete leftover files' });
    await confirm.getByText('Delete 2 partial files (51.00 MB)? They cannot be resumed afterwards.').waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Deleted 2 leftover partial files.').waitFor();
    await lw.getByText('1 item, 3.00 GB · 1 selected (3.00 GB)').waitFor();
    assert.deepEqual(callsOf('delete_orphan_parts')[0].args, {
      paths: ['/home/user/Downloads/Video/talk.mp4.jorvpart.d', '/home/user/Downloads/Compressed/photos.zip.jorvpart'],
    });
    assert.equal(callsOf('find_orphan_parts').length, 2);
    // Escape closes the top window only
    await page.keyboard.press('Escape');
    await until('the leftover window to close', async () => (await lw.count()) === 0);
    assert.equal(await dlg.count(), 1);
    await w.context.close();

    opts.state.orphans = [];
    const d = await openOptions('mocha');
    await d.go('Downloads');
    await d.dlg.getByRole('button', { name: 'Find leftover partial files…' }).click();
    const empty = d.page.getByRole('dialog', { name: 'Leftover partial files' });
    await empty.getByText('No leftover partial files.').waitFor();
    await empty.getByText('0 items, 0 Bytes · 0 selected (0 Bytes)').waitFor();
    assert.equal(await empty.getByRole('button', { name: 'Delete selected' }).isDisabled(), true);
    assert.equal(await empty.getByRole('checkbox', { name: 'Select all' }).isDisabled(), true);
    await d.page.screenshot({ path: join(screens, 'orphans-mocha-empty.png') });
    await d.context.close();
  });

  await test('no page reported a content-security-policy violation', async () => {
    assert.deepEqual(
      bridge.pageEvents.filter((e) => e.name === 'jorv-csp-violation'),
      [],
    );
  });
} finally {
  await browser.close();
  await bridge.close();
}

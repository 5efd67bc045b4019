// The player and play-ready windows against the real program: `jorv --headless --http-bridge` with its
// built-in pages on a temporary home, media made here by ffmpeg and served slowly by nginx on 127.0.0.1,
// downloaded by the engine while Debian's chromium plays it.
// Usage: node player-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, realScript, startNginx } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makeMedia = join(here, '..', 'support', 'make-test-media');
// How long the picture waits for a second click before a click toggles play (the player's pointer rules).
const clickDelay = Number(
  /CLICK_DELAY_MS = (\d+);/.exec(
    readFileSync(join(here, '..', '..', 'frontend', 'src', 'player', 'pointer.ts'), 'utf8'),
  )[1],
);
// Once a timer of the click's wait, set in the page after the clicks, has run: a toggle of play one of them set
// off would have come before it.
const pastClickWait = (page) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), clickDelay);

const { tmp, home, screens, step, until, start } = realScript('jorv-player-', {
  patience: 30000,
  headless: true,
});
const downloads = join(home, 'Downloads');
mkdirSync(downloads, { recursive: true });
const site = join(tmp, 'site');
execFileSync(makeMedia, [site], { stdio: 'inherit' });

const ff = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-y', ...args]);
const picture = (seconds, size = '640x360') => [
  '-f',
  'lavfi',
  '-i',
  `testsrc=size=${size}:rate=24:duration=${seconds}`,
];
const sound = (seconds) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`];
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '24'];
// A minute of MP4 the page plays as it is; four minutes without faststart for the ready check. The minute
// is 2.4 MB (about 40 KB/s): at 64 KB/s it plays on as it comes, and is still coming when its seek is
// checked, however slowly a loaded machine gets there (at its first 1.1 MB it was done in 17 s).
const filmRate = ['-b:v', '250k'];
ff(
  ...picture(60),
  ...sound(60),
  ...h264,
  ...filmRate,
  '-c:a',
  'aac',
  '-movflags',
  '+faststart',
  join(site, 'film.mp4'),
);
ff(...picture(240), ...sound(240), ...h264, '-c:a', 'aac', join(site, 'late.mp4'));
// Matroska with AC-3 sound and two subtitle tracks, the second forced: remuxed, its sound encoded.
writeFileSync(join(tmp, 'a.srt'), '1\n00:00:00,500 --> 00:00:02,000\nfirst line\n\n');
writeFileSync(join(tmp, 'b.srt'), '1\n00:00:00,200 --> 00:00:20,000\nforced words\n\n');
ff(
  ...picture(30),
  ...sound(30),
  '-i',
  join(tmp, 'a.srt'),
  '-i',
  join(tmp, 'b.srt'),
  ...['-map', '0', '-map', '1', '-map', '2', '-map', '3', ...h264, '-profile:v', 'high'],
  ...['-c:a', 'ac3', '-c:s', 'srt', '-disposition:s:1', 'forced', join(site, 'film.mkv')],
);
// 10-bit HEVC, which chromium does not decode: encoded.
ff(
  ...picture(20, '320x180'),
  ...sound(20),
  ...['-c:v', 'libx265', '-pix_fmt', 'yuv420p10le', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'],
  ...['-c:a', 'aac', join(site, 'hevc.mp4')],
);
// The same minute three times more: two served at full speed for the keys and the mouse, one slowly for a stop
// while it plays.
writeFileSync(join(site, 'keys.mp4'), readFileSync(join(site, 'film.mp4')));
writeFileSync(join(site, 'mouse.mp4'), readFileSync(join(site, 'film.mp4')));
writeFileSync(join(site, 'slow.mp4'), readFileSync(join(site, 'film.mp4')));
// A minute of sound alone.
ff(
  ...['-f', 'lavfi', '-i', 'sine=frequency=330:sample_rate=44100:duration=60'],
  ...['-c:a', 'aac', '-b:a', '48k', '-movflags', '+faststart', join(site, 'evening_song.m4a')],
);
// Seventeen minutes of Matroska with two audio tracks and eight subtitle tracks, none shown at first.
const SUBTITLES = [
  ['eng', 'English', 'en'],
  ['eng', 'English SDH', 'en sdh'],
  ['ger', '', 'de'],
  ['fre', '', 'fr'],
  ['spa', 'Latino', 'es'],
  ['por', 'Brasil', 'pt'],
  ['ita', '', 'it'],
  ['jpn', '', 'ja'],
];
{
  const stamp = (s) => `00:${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')},000`;
  const inputs = [];
  const meta = [];
  SUBTITLES.forEach(([language, title, words], i) => {
    const cues = [];
    for (let at = 0; at < 1000; at += 5)
      cues.push(`${cues.length + 1}\n${stamp(at)} --> ${stamp(at + 4)}\n${words} ${at}\n`);
    writeFileSync(join(tmp, `long-${i}.srt`), cues.join('\n'));
    inputs.push('-i', join(tmp, `long-${i}.srt`));
    meta.push(`-metadata:s:s:${i}`, `language=${language}`);
    if (title) meta.push(`-metadata:s:s:${i}`, `title=${title}`);
  });
  const maps = ['-map', '0:v', '-map', '1:a', '-map', '2:a', ...SUBTITLES.flatMap((_, i) => ['-map', `${i + 3}:s`])];
  ff(
    ...['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=12:duration=1000'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=1000'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000:duration=1000'],
    ...inputs,
    ...maps,
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '24', '-c:a', 'aac', '-b:a', '32k'],
    ...['-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=ger', '-metadata:s:a:1', 'title=Deutsch'],
    ...meta,
    ...['-disposition:a:0', 'default', '-disposition:a:1', '0'],
    ...['-c:s', 'srt', '-disposition:s', '0', join(site, 'long.mkv')],
  );
}
// Matroska whose middle is noise: its head names streams that cannot be read.
{
  const head = readFileSync(join(site, 'film.mkv')).subarray(0, 4096);
  writeFileSync(join(site, 'damaged.mkv'), Buffer.concat([head, Buffer.alloc(200000, 0x5a)]));
}

// Every answer comes at 64 KB/s a connection; the small HLS pieces and the file for the ready check slower.
const web = await startNginx(tmp, {
  server:
    'location / { limit_rate 64k; } location /hls/ { limit_rate 4k; } location = /late.mp4 { limit_rate 16k; } ' +
    'location = /slow.mp4 { limit_rate 12k; } location = /keys.mp4 { } location = /mouse.mp4 { }',
});
const jorv = await start();
const { call, control } = jorv;
const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);

let problems = [];
const remuxRequests = [];

async function download(path, extra = {}) {
  return call('add_download', {
    req: { url: web.url(path), saveDir: downloads, maxConnections: 1, startNow: true, ...extra },
  });
}

async function openWindow(label, size = { width: 800, height: 500 }) {
  const open = await until(`the window ${label}`, () =>
    control.findLast((c) => c.type === 'open' && c.label === label),
  );
  const context = await browser.newContext({ viewport: size, deviceScaleFactor: 1 });
  const page = await context.newPage();
  // Chromium has no jorvplay scheme: the page moves on to the HTTP address, as it should.
  // Over HTTP a remux run's end (416) and failure (500) carry no CORS header, so chromium reports them as
  // blocked and the page takes them as the end of its addresses.
  const expected = (text) =>
    /jorvplay|ERR_UNKNOWN_URL_SCHEME|\/remux\/\d+' from origin .* blocked by CORS|^Failed to load resource: net::ERR_FAILED$/.test(
      text,
    );
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected(m.text()) && !closing.has(label)) problems.push(`${label}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${label}: ${e}`));
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/play_remux')) remuxRequests.push({ label, ...JSON.parse(r.postData()).request });
  });
  await page.goto(open.url);
  return page;
}

async function openPlayer(id) {
  const before = control.length;
  await call('play_download', { id });
  await until('the player to be asked for', () => control.slice(before).some((c) => c.label === `player-${id}`));
  return openWindow(`player-${id}`);
}

// Escape closes the player; its download is paused so that the next one starts at once. Closing ends the
// player's waiting requests (status 499, which chromium reports as a blocked answer): its console is done.
const closing = new Set();
async function closePlayer(page, id) {
  closing.add(`player-${id}`);
  await page.keyboard.press('Escape');
  await until('the player to close', () => control.some((c) => c.type === 'close' && c.label === `player-${id}`));
  await page.context().close();
  await call('pause_downloads', { ids: [id] });
}

const videoTime = (page) => page.locator('video').evaluate((v) => v.currentTime);
async function playsOn(page, what, from = 0, ms = 30000) {
  const first = await until(
    `${what} to start`,
    async () => {
      const t = await videoTime(page).catch(() => 0);
      return t > from + 0.3 && t;
    },
    ms,
  );
  await until(`${what} to go on`, async () => (await videoTime(page)) > first + 1);
}

try {
  await step('an MP4 plays while it downloads, with its status line, and a seek past the downloaded part', async () => {
    const id = await download('film.mp4');
    const page = await openPlayer(id);
    await playsOn(page, 'the running MP4');
    const info = await call('play_info', { id });
    assert.equal(info.mode, 'file');
    const status = page.locator('.player-status');
    await until('the status line', async () => /^Downloading \d+% · [\d.]+ KB\/s$/.test(await status.textContent()));
    assert.equal((await call('get_download', { id })).status, 'downloading');
    await page.screenshot({ path: join(screens, 'real-player-file.png') });
    // "8" jumps to eight tenths of the minute, far past what 64 KB/s has brought.
    await page.keyboard.press('8');
    await playsOn(page, 'the far part', 47);
    assert.equal((await call('get_download', { id })).status, 'downloading');
    await page.screenshot({ path: join(screens, 'real-player-seek.png') });
    await closePlayer(page, id);
  });

  await step('a Matroska file with AC-3 plays through the remux, its forced subtitle shown', async () => {
    const id = await download('film.mkv');
    const page = await openPlayer(id);
    await playsOn(page, 'the remuxed MKV');
    await page.locator('.player-cue', { hasText: 'forced words' }).waitFor({ timeout: 30000 });
    const asked = remuxRequests.filter((r) => r.label === `player-${id}`);
    assert.ok(asked.length >= 1);
    assert.equal(asked[0].encodeVideo, false, JSON.stringify(asked[0]));
    assert.equal(asked[0].encodeAudio, true, JSON.stringify(asked[0]));
    await page.screenshot({ path: join(screens, 'real-player-remux.png') });
    await closePlayer(page, id);
  });

  await step('10-bit HEVC is encoded for the page', async () => {
    const id = await download('hevc.mp4');
    const page = await openPlayer(id);
    await playsOn(page, 'the encoded HEVC');
    const asked = remuxRequests.filter((r) => r.label === `player-${id}`);
    assert.equal(asked[0].encodeVideo, true, JSON.stringify(asked[0]));
    await page.screenshot({ path: join(screens, 'real-player-encoded.png') });
    await closePlayer(page, id);
  });

  await step('a damaged file says the player cannot play it', async () => {
    const id = await download('damaged.mkv');
    const page = await openPlayer(id);
    await page.getByText("Jorv's player can't play this format.").waitFor({ timeout: 30000 });
    // Nothing plays behind the card: the button offers to play.
    await until('the play button', () => page.getByRole('button', { name: 'Play (Space)' }).isVisible());
    await page.screenshot({ path: join(screens, 'real-player-damaged.png') });
    await page.getByRole('button', { name: 'Open in another player' }).click();
    const options = page.getByRole('dialog', { name: 'Playback options' });
    await options.getByText('Choose a player…').waitFor();
    await page.screenshot({ path: join(screens, 'real-player-damaged-options.png') });
    // Escape closes the panel first; the next one closes the window.
    await page.keyboard.press('Escape');
    await options.waitFor({ state: 'hidden' });
    await closePlayer(page, id);
  });

  await step('the keys of the player, each with its effect', async () => {
    const id = await download('keys.mp4');
    await until('keys.mp4 complete', async () => (await call('get_download', { id })).status === 'completed');
    const page = await openPlayer(id);
    await playsOn(page, 'the finished MP4');
    const video = page.locator('video');
    const state = () =>
      video.evaluate((v) => ({
        time: v.currentTime,
        paused: v.paused,
        volume: v.volume,
        muted: v.muted,
        rate: v.playbackRate,
        fullscreen: !!document.fullscreenElement,
      }));
    const message = page.locator('.player-message');
    await page.keyboard.press('Space');
    await until('paused by Space', async () => (await state()).paused);
    // Key, then what the element shows and the message flashed (null: none asked).
    const TABLE = [
      ['k', { paused: false }, null],
      ['k', { paused: true }, null],
      ['2', { time: 12 }, null],
      ['ArrowRight', { time: 17 }, '+5 s'],
      ['Shift+ArrowRight', { time: 47 }, '+30 s'],
      ['ArrowLeft', { time: 42 }, '\u22125 s'],
      ['Shift+ArrowLeft', { time: 12 }, '\u221230 s'],
      ['l', { time: 22 }, '+10 s'],
      ['j', { time: 12 }, '\u221210 s'],
      ['.', { time: 12 + 1 / 24 }, null],
      [',', { time: 12 }, null],
      ['Home', { time: 0 }, null],
      ['ArrowDown', { volume: 0.95 }, 'Volume 95%'],
      ['ArrowUp', { volume: 1 }, 'Volume 100%'],
      ['m', { muted: true }, 'Mute'],
      ['m', { muted: false }, 'Unmute'],
      [']', { rate: 1.25 }, 'Speed 1.25×'],
      ['[', { rate: 1 }, 'Speed 1×'],
      ['[', { rate: 0.75 }, 'Speed 0.75×'],
      [']', { rate: 1 }, 'Speed 1×'],
      ['f', { fullscreen: true }, null],
      ['Escape', { fullscreen: false }, null],
    ];
    for (const [key, want, text] of TABLE) {
      await page.keyboard.press(key);
      await until(
        `${key} → ${JSON.stringify(want)}`,
        async () => {
          const got = await state();
          return Object.entries(want).every(([k, v]) => (k === 'time' ? Math.abs(got.time - v) < 0.02 : got[k] === v));
        },
        10000,
      );
      if (text)
        await until(`${key} shows ${text}`, async () => (await message.textContent().catch(() => '')) === text, 5000);
    }
    // Escape closes an open panel first, and the window stays.
    await page.getByRole('button', { name: 'Playback options' }).click();
    const options = page.getByRole('dialog', { name: 'Playback options' });
    await options.waitFor();
    await page.screenshot({ path: join(screens, 'real-player-options.png') });
    await page.keyboard.press('Escape');
    await options.waitFor({ state: 'hidden' });
    await page.keyboard.press('Space');
    await until('playing again', async () => !(await state()).paused);
    await page.keyboard.press('6');
    await until('at six tenths', async () => Math.abs((await state()).time - 36) < 1.5);
    // Ctrl+W keeps the position for the next time and closes the window.
    closing.add(`player-${id}`);
    await page.keyboard.press('Control+w');
    await until('Ctrl+W to close', () => control.some((c) => c.type === 'close' && c.label === `player-${id}`));
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('jorv-player-positions') ?? '{}'));
    assert.ok(kept['keys.mp4'] >= 34 && kept['keys.mp4'] < 45, JSON.stringify(kept));
    await page.context().close();
  });

  await step('the mouse: the window fits the picture, controls rest, wheel, clicks, a drag and the rail', async () => {
    const id = await download('mouse.mp4');
    const label = `player-${id}`;
    const page = await openPlayer(id);
    await playsOn(page, 'the MP4 for the mouse');
    // 640×360 on the 800×500 screen the page is given: 80 % of the width, the height from the picture.
    const size = await until('the window size', () => control.find((c) => c.type === 'size' && c.label === label));
    assert.deepEqual([size.width, size.height], [640, 360]);
    await until('the window centred', () => control.some((c) => c.type === 'center' && c.label === label));
    const video = page.locator('video');
    const state = () =>
      video.evaluate((v) => ({ paused: v.paused, volume: v.volume, fullscreen: !!document.fullscreenElement }));
    const message = page.locator('.player-message');
    const shows = (text) =>
      until(`the message ${text}`, async () => (await message.textContent().catch(() => '')) === text, 5000);
    // What shows on the screen, once the fade has run its course.
    const opacity = () => page.locator('.player-bottom').evaluate((e) => getComputedStyle(e).opacity);
    const idle = async () => (await opacity()) === '0';

    // Resting over the picture while it plays, the bars go; a move brings them back.
    await page.mouse.move(400, 200);
    await until('the controls to hide', idle, 15000);
    await page.screenshot({ path: join(screens, 'real-player-controls-hidden.png') });
    await page.mouse.move(420, 210);
    await until('the controls to show again', async () => (await opacity()) === '1');
    await page.screenshot({ path: join(screens, 'real-player-controls-shown.png') });

    // The wheel: down is quieter, up louder, each with its message.
    await page.mouse.wheel(0, 100);
    await until('quieter', async () => Math.abs((await state()).volume - 0.85) < 1e-6, 5000);
    await shows('Volume 85%');
    await page.mouse.wheel(0, -200);
    await until('loud again', async () => (await state()).volume === 1, 5000);
    await shows('Volume 100%');

    // A double click goes full screen and leaves play alone; Escape comes back; a click pauses.
    await page.mouse.dblclick(400, 200);
    await until('full screen', async () => (await state()).fullscreen, 5000);
    await pastClickWait(page);
    assert.equal((await state()).paused, false);
    await page.keyboard.press('Escape');
    await until('out of full screen', async () => !(await state()).fullscreen, 5000);
    await page.mouse.click(400, 200);
    await until('paused by a click', async () => (await state()).paused, 5000);

    // Pressed and moved past five pixels, the picture moves the window; letting go toggles nothing.
    const drags = () => control.filter((c) => c.type === 'drag' && c.label === label).length;
    await page.mouse.move(300, 200);
    await page.mouse.down();
    await page.mouse.move(304, 200);
    await page.mouse.move(330, 210, { steps: 3 });
    await page.mouse.up();
    await until('the drag to reach the shell', () => drags() === 1);
    await pastClickWait(page);
    assert.equal((await state()).paused, true);

    // A click beside an open panel only closes it.
    await page.getByRole('button', { name: 'Playback options' }).click();
    const options = page.getByRole('dialog', { name: 'Playback options' });
    await options.waitFor();
    await page.mouse.click(200, 150);
    await options.waitFor({ state: 'hidden' });
    await pastClickWait(page);
    assert.equal((await state()).paused, true);

    // The rail shows the time under the pointer and seeks where it is let go.
    const rail = page.getByRole('slider', { name: 'Position' });
    const box = await rail.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await until('the time under the pointer', async () =>
      /^0:(29|30)$/.test(
        (await page
          .locator('.player-rail-time')
          .textContent()
          .catch(() => '')) ?? '',
      ),
    );
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 4, box.y + box.height / 2, { steps: 3 });
    await page.mouse.up();
    await until('the seek on release', async () => {
      const t = await videoTime(page);
      return t > 14 && t < 16;
    });
    await closePlayer(page, id);
  });

  await step('a stopped download shows its card while the player waits, and its Resume resumes', async () => {
    const id = await download('slow.mp4');
    const page = await openPlayer(id);
    await playsOn(page, 'the slow MP4');
    await call('pause_downloads', { ids: [id] });
    const card = page.getByText('The download is stopped.');
    await card.waitFor({ timeout: 90000 });
    assert.equal((await call('get_download', { id })).status, 'stopped');
    await until(
      'the status line',
      async () => (await page.locator('.player-status').textContent()) === 'Download stopped',
    );
    await page.screenshot({ path: join(screens, 'real-player-stopped.png') });
    const at = await videoTime(page);
    await page.getByRole('button', { name: 'Resume' }).click();
    await until('the download to resume', async () => (await call('get_download', { id })).status === 'downloading');
    await playsOn(page, 'the resumed MP4', at, 90000);
    await card.waitFor({ state: 'hidden' });
    await closePlayer(page, id);
  });

  await step('audio and subtitle choice in a long Matroska file, and a jump ten minutes in', async () => {
    const id = await download('long.mkv');
    const label = `player-${id}`;
    const page = await openPlayer(id);
    await playsOn(page, 'the long MKV', 0, 60000);
    const badges = await page.locator('.player-top').textContent();
    assert.match(badges, /^long180p$/, badges);
    await page.getByRole('button', { name: 'Audio & subtitles (C)' }).click();
    const panel = page.getByRole('dialog', { name: 'Audio & subtitles' });
    await panel.waitFor();
    const rows = panel.locator('[data-column="audio"] .player-row');
    // The German title is the language's own name: it says nothing more, so it is left out.
    assert.deepEqual(await rows.allTextContents(), ['EnglishAAC · MonoDefault', 'GermanAAC · Mono']);
    assert.equal(await rows.locator('img.player-flag').count(), 2);
    await page.screenshot({ path: join(screens, 'real-player-tracks.png') });
    // Eight subtitles: a search field.
    const search = panel.getByRole('searchbox', { name: 'Search' });
    await search.fill('latino');
    assert.deepEqual(await panel.locator('[data-column="subtitles"] .player-row').allTextContents(), [
      'Off',
      'SpanishLatino',
    ]);
    await search.fill('klingon');
    await panel.getByText('No matches').waitFor();
    await search.fill('');
    await panel.getByRole('menuitemradio', { name: 'German', exact: true }).click();
    await until(
      'Subtitles: German',
      async () =>
        (await page
          .locator('.player-message')
          .textContent()
          .catch(() => '')) === 'Subtitles: German',
      5000,
    );
    await page.locator('.player-cue', { hasText: /^de \d+$/ }).waitFor({ timeout: 30000 });
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });
    // "a" takes the next audio track: a new remux run with the German one.
    const before = remuxRequests.filter((r) => r.label === label).length;
    await page.keyboard.press('a');
    await until(
      'Audio: German',
      async () =>
        (await page
          .locator('.player-message')
          .textContent()
          .catch(() => '')) === 'Audio: German',
      5000,
    );
    await until('the German run', () =>
      remuxRequests
        .filter((r) => r.label === label)
        .slice(before)
        .some((r) => r.audioStream === 2),
    );
    await until('the preferences kept', async () => {
      const ui = (await call('get_settings')).ui ?? {};
      return ui.playerAudioLanguage === 'de' && ui.playerSubtitle?.language === 'de';
    });
    await playsOn(page, 'the German sound', await videoTime(page));
    await page.screenshot({ path: join(screens, 'real-player-german.png') });
    // "6" lands at 600 s of 1,000, far past what has arrived: a new run starts there.
    const asked = remuxRequests.filter((r) => r.label === label).length;
    await page.keyboard.press('6');
    const far = await until('a run from ten minutes in', () =>
      remuxRequests
        .filter((r) => r.label === label)
        .slice(asked)
        .find((r) => Math.abs(r.start - 600) < 1),
    );
    assert.equal(far.audioStream, 2);
    await playsOn(page, 'the part ten minutes in', 600, 90000);
    await page.locator('.player-cue', { hasText: /^de 6\d\d$/ }).waitFor({ timeout: 30000 });
    assert.equal((await call('get_download', { id })).status, 'downloading');
    await page.screenshot({ path: join(screens, 'real-player-far.png') });
    // The shell closes the window (as its own close button would): the page hears it first, keeps the
    // position and pauses.
    closing.add(label);
    await call('close_window', { label });
    await until('the page to pause when told the window closes', () => page.locator('video').evaluate((v) => v.paused));
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('jorv-player-positions') ?? '{}'));
    assert.ok(kept['long.mkv'] >= 600, `the kept positions: ${JSON.stringify(kept)}`);
    await page.context().close();
    await call('pause_downloads', { ids: [id] });
  });

  await step('sound alone shows a cover with its title, and a click on it pauses', async () => {
    const id = await download('evening_song.m4a');
    const page = await openPlayer(id);
    await playsOn(page, 'the song');
    assert.equal((await call('play_info', { id })).audioOnly, true);
    const cover = page.locator('.player-cover');
    assert.equal(await cover.locator('.player-cover-title').textContent(), 'evening song');
    assert.equal(await page.locator('video').isVisible(), false);
    await page.screenshot({ path: join(screens, 'real-player-sound.png') });
    await cover.click();
    await until('a click on the cover to pause', () => page.locator('video').evaluate((v) => v.paused));
    await closePlayer(page, id);
  });

  await step('an HLS download plays from the generated playlists in mode stream', async () => {
    const id = await download('hls/long/index.m3u8', { fileName: 'long.mp4', kind: 'hls' });
    const page = await openPlayer(id);
    await until('the stream mode', async () => (await call('play_info', { id })).mode === 'stream');
    await playsOn(page, 'the stream');
    assert.equal((await call('get_download', { id })).status, 'downloading');
    await page.screenshot({ path: join(screens, 'real-player-stream.png') });
    await closePlayer(page, id);
  });

  await step('an MP4 without faststart marked to play is announced once, and its Play opens the player', async () => {
    // Several connections: one goes to the index at the file's end while the others go on from the start.
    await call('patch_settings', { patch: { ffmpegPath: '/usr/bin/ffmpeg' } });
    const id = await download('late.mp4', { playWhileDownloading: true, maxConnections: 4 });
    const label = `playready-${id}`;
    await until('the announcement', () => control.some((c) => c.type === 'open' && c.label === label), 90000);
    assert.notEqual((await call('get_download', { id })).status, 'completed');
    const page = await openWindow(label, { width: 460, height: 200 });
    await page.getByText('Ready to play', { exact: true }).waitFor();
    await page.getByText('late.mp4').waitFor();
    await page.screenshot({ path: join(screens, 'real-playready.png') });
    // Paused and resumed, it is not announced again.
    await call('pause_downloads', { ids: [id] });
    await until('paused', async () => (await call('get_download', { id })).status === 'stopped');
    const before = (await call('get_download', { id })).downloaded;
    await call('start_downloads', { ids: [id] });
    await until('more bytes', async () => (await call('get_download', { id })).downloaded > before + 65536);
    const opened = control.length;
    await page.getByRole('button', { name: 'Play' }).click();
    await until('the player', () => control.slice(opened).some((c) => c.type === 'open' && c.label === `player-${id}`));
    await until('the play-ready window to close', () =>
      control.slice(opened).some((c) => c.type === 'close' && c.label === label),
    );
    const player = await openWindow(`player-${id}`);
    await playsOn(player, 'the announced MP4', 0, 90000);
    await closePlayer(player, id);
    assert.equal(control.filter((c) => c.type === 'open' && c.label === label).length, 1);
  });

  assert.deepEqual(problems, []);
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

// A site video whose picture and sound arrive as two growing files, played by the player's two elements:
// `jorv --headless --http-bridge` on a temporary home, a DASH manifest of two whole files (made here by
// ffmpeg, served slowly by nginx on 127.0.0.1) fetched by Debian's yt-dlp while Debian's chromium plays it.
// Usage: node player-tracks-real.e2e.mjs --jorv PATH --out DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, realScript, startNginx } from './support.mjs';

const { tmp, home, screens, step, until, start } = realScript('jorv-tracks-', { headless: true });
const downloads = join(home, 'Downloads');
mkdirSync(downloads, { recursive: true });
const site = join(tmp, 'site');
mkdirSync(site, { recursive: true });

const ff = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-y', ...args]);
ff(
  ...['-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=24:duration=40'],
  ...['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '24', '-b:v', '800k'],
  ...['-movflags', '+faststart', join(site, 'video.mp4')],
);
ff(
  ...['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=40'],
  ...['-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', join(site, 'audio.m4a')],
);
writeFileSync(
  join(site, 'manifest.mpd'),
  `<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT40S" minBufferTime="PT2S"
     profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>
<AdaptationSet mimeType="video/mp4" contentType="video"><Representation id="v" bandwidth="800000" width="640"
 height="360" codecs="avc1.64001e"><BaseURL>video.mp4</BaseURL></Representation></AdaptationSet>
<AdaptationSet mimeType="audio/mp4" contentType="audio"><Representation id="a" bandwidth="64000"
 codecs="mp4a.40.2" audioSamplingRate="48000"><BaseURL>audio.m4a</BaseURL></Representation></AdaptationSet>
</Period></MPD>
`,
);

const web = await startNginx(tmp, { server: 'location / { limit_rate 160k; }' });
const jorv = await start();
const { call, control } = jorv;
const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
const problems = [];

try {
  await call('patch_settings', { patch: { ffmpegPath: '/usr/bin/ffmpeg' } });

  await step('a site video whose picture and sound grow as two files plays with two elements in step', async () => {
    const id = await call('add_download', {
      req: {
        url: web.url('manifest.mpd'),
        saveDir: downloads,
        fileName: 'tracks.mp4',
        kind: 'site',
        playWhileDownloading: true,
        startNow: false,
      },
    });
    await call('play_download', { id });
    const info = await until(
      'a mode to play in',
      async () => {
        const got = await call('play_info', { id });
        return got.mode !== 'preparing' && got;
      },
      90000,
    );
    assert.equal(info.mode, 'tracks', JSON.stringify(info));
    assert.match(info.external, /\/track\/video$/);
    assert.match(info.externalAudio, /\/track\/audio$/);
    assert.notEqual((await call('get_download', { id })).status, 'completed');

    const open = await until('the player window', () =>
      control.findLast((c) => c.type === 'open' && c.label === `player-${id}`),
    );
    const context = await browser.newContext({ viewport: { width: 800, height: 500 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    // Chromium has no jorvplay scheme: both elements move on to the HTTP addresses.
    page.on('console', (m) => {
      if (m.type() === 'error' && !/jorvplay|ERR_UNKNOWN_URL_SCHEME/.test(m.text())) problems.push(m.text());
    });
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(open.url);

    const state = () =>
      page.evaluate(() => {
        const v = document.querySelector('video');
        const a = document.querySelector('audio');
        if (!v || !a) return null;
        return {
          video: v.currentTime,
          audio: a.currentTime,
          videoMuted: v.muted,
          audioMuted: a.muted,
          videoPaused: v.paused || v.seeking || v.readyState < 3,
          audioPaused: a.paused,
          audioSource: a.currentSrc,
        };
      });
    const first = await until(
      'both elements to play',
      async () => {
        const s = await state();
        return s && s.video > 0.5 && !s.audioPaused && s;
      },
      60000,
    );
    assert.match(first.audioSource, /^http:\/\/127\.0\.0\.1:\d+\/.+\/track\/audio$/);
    await until('the picture to go on', async () => (await state()).video > first.video + 2, 30000);
    // Sampled while the picture has played on for a few of the loop's ticks: silent, the sound in step.
    for (let i = 0; i < 5; i++) {
      const s = await until('a moment when the picture plays on', async () => {
        const before = await state();
        if (before.videoPaused) return false;
        const got = await until('the picture to play on for a few ticks', async () => {
          const now = await state();
          return (now.videoPaused || now.video >= before.video + 0.45) && now;
        });
        return !got.videoPaused && got.video > before.video && got;
      });
      assert.equal(s.videoMuted, true);
      assert.equal(s.audioMuted, false);
      assert.equal(s.audioPaused, false);
      assert.ok(Math.abs(s.audio - s.video) <= 0.3, JSON.stringify(s));
    }
    assert.notEqual((await call('get_download', { id })).status, 'completed');
    await page.screenshot({ path: join(screens, 'real-player-tracks.png') });
    await context.close();
    await call('pause_downloads', { ids: [id] });
  });

  assert.deepEqual(problems, []);
} finally {
  await browser.close();
  await jorv.stop();
  await web.stop();
  rmSync(tmp, { recursive: true, force: true });
}

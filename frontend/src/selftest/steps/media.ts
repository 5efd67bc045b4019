// Streams and archives: an HLS download, the ZIP preview before and after the download, audio alone.
import { invoke } from '../../shell/bridge';
import { check, type Files, waitStatus } from '../run';
import { type Step } from './common';

const ZIP_NAMES = 'alpha.bin,docs/beta.dat,readme.txt';

/** An HLS variant downloaded, and an archive listed remote, then from its file. */
export function mediaAndZipSteps(f: Files): Step[] {
  const zip = { id: 0 };
  return [
    [
      'media: probe + download HLS',
      async () => {
        const url = `${f.p.base}/media/hls/master.m3u8`;
        const r = await invoke('probe_url', { req: { url } });
        const variants = r.media?.variants ?? [];
        check(r.kind === 'hls' && variants.length === 2, `${r.kind} with ${variants.length} variants`);
        const last = variants[variants.length - 1];
        const id = await f.addRequest({ url, kind: 'hls', mediaVariant: last.id, fileName: 'st-movie.mp4' });
        const d = await waitStatus(id, ['completed'], 90_000);
        check(d.size, 'no size');
        return `${last.label}: ${d.size} bytes`;
      },
    ],
    [
      'zip preview: remote (not downloaded)',
      async () => {
        zip.id = await f.addRequest({ url: `${f.p.base}/media/test.zip`, startNow: false });
        const listing = await invoke('zip_preview', { id: zip.id });
        const names = listing.entries.filter((e) => !e.isDir).map((e) => e.name);
        check(names.sort().join(',') === ZIP_NAMES, names.join(','));
        return names.join(', ');
      },
    ],
    [
      'zip preview: completed file',
      async () => {
        await invoke('start_downloads', { ids: [zip.id] });
        await waitStatus(zip.id, ['completed']);
        const listing = await invoke('zip_preview', { id: zip.id });
        const readme = listing.entries.find((e) => e.name === 'readme.txt');
        check(readme?.size === 11, `readme.txt of ${readme?.size} bytes`);
        return 'readme.txt 11 bytes';
      },
    ],
  ];
}

/** The audio rendition of an HLS stream, alone. */
export function audioOnlySteps(f: Files): Step[] {
  return [
    [
      'media: audio only',
      async () => {
        const url = `${f.p.base}/media/hls2/master.m3u8`;
        const r = await invoke('probe_url', { req: { url } });
        const audio = r.media?.audio ?? [];
        check(audio.length > 0, 'no audio rendition');
        const id = await f.addRequest({
          url,
          kind: 'hls',
          mediaAudioOnly: true,
          mediaAudio: audio[0].id,
          fileName: 'st-audio.mp4',
        });
        const d = await waitStatus(id, ['completed'], 90_000);
        check(d.fileName.endsWith('.m4a'), `the file is ${d.fileName}`);
        return d.fileName;
      },
    ],
  ];
}

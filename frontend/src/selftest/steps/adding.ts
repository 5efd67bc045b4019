// Ways in: a batch pattern, lists of links, an offer confirmed after its probe, exported and imported lists.
import { invoke } from '../../shell/bridge';
import { check, type Files, waitStatus } from '../run';
import { type Step } from './common';

/** Addresses added other than one by one. */
export function addingSteps(f: Files): Step[] {
  return [
    [
      'batchExpand',
      async () => {
        const pattern = `${f.p.base}/file/b*.bin?size=1024`;
        const urls = await invoke('batch_expand', { req: { pattern, mode: 'numbers', from: '1', to: '3', width: 2 } });
        check(urls.length === 3 && urls[0].includes('/b01.bin'), urls.join(' '));
        return `${urls.length} addresses`;
      },
    ],
    [
      'pending links: create + add',
      async () => {
        const urls = [1, 2, 3].map((n) => f.url(`st-link${n}.bin`, 2048));
        const list = await invoke('new_pending_links', { urls, source: 'batch' });
        f.lists.push(list);
        const got = await invoke('get_pending_links', { id: list });
        check(got.links.length === 3, `${got.links.length} links`);
        const ids = await invoke('add_links', {
          req: { pendingId: list, urls: urls.slice(0, 2), saveDir: f.p.dir, startNow: false },
        });
        f.added.push(...ids);
        check(ids.length === 2, `${ids.length} ids`);
        const clip = await invoke('new_pending_links', { urls: [urls[2]], source: 'clipboard' });
        f.lists.push(clip);
        await invoke('cancel_pending_links', { id: clip });
        return `added #${ids.join(', #')}`;
      },
    ],
    [
      'pending add: url → probe → confirm',
      async () => {
        const url = f.url('st-pending.zip', 4096);
        const pid = await invoke('new_pending_from_url', { url });
        f.offers.push(pid);
        check((await invoke('get_pending', { id: pid })).url === url, 'the offer has another address');
        const probed = await invoke('probe_pending', { id: pid });
        check(probed.size === 4096, `size ${probed.size}`);
        const id = await invoke('confirm_pending', {
          id: pid,
          req: { url, saveDir: f.p.dir, startNow: true, duplicateAction: 'rename' },
        });
        f.added.push(id);
        await waitStatus(id, ['completed'], 30_000);
        const again = await invoke('new_pending_from_url', { url });
        f.offers.push(again);
        await invoke('cancel_pending', { id: again });
        return `#${id}`;
      },
    ],
    [
      'export + import list',
      async () => {
        const counts: number[] = [];
        for (const format of ['txt', 'ef2', 'json'])
          counts.push(await invoke('export_list', { path: `${f.p.dir}/list.${format}`, format, ids: f.added }));
        check(counts[0] > 0 && counts.every((n) => n === counts[0]), `counts ${counts.join('/')}`);
        const imported = await invoke('import_list', { path: `${f.p.dir}/list.ef2` });
        if (imported.pendingLinksId !== null) f.lists.push(imported.pendingLinksId);
        check(imported.count === counts[0] && imported.pendingLinksId !== null, `imported ${imported.count}`);
        await invoke('cancel_pending_links', { id: imported.pendingLinksId });
        return `${counts[0]} links`;
      },
    ],
  ];
}

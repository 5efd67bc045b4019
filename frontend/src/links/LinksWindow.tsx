import { useEffect, useRef, useState } from 'preact/hooks';
import { CheckTable, toggled } from '../components/checktable';
import { PathInput, Spinner } from '../components/controls';
import { useDefaultButton, useEscapeKey, useFitWindowHeight } from '../components/hooks';
import { FileIcon } from '../components/icons';
import { closeThisWindow, setWindowTitle } from '../components/window';
import { fileKind } from '../format/filekind';
import { builtinName } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { callCommand, useSettings, useStore, windowStore } from '../shell/page';
import {
  bulkTick,
  headerText,
  initiallyTicked,
  NO_TYPE,
  primaryLabel,
  typeCounts,
  typeOf,
  visibleLinks,
  type PendingLinks,
} from './model';
import '../fileinfo/fileinfo.css';
import './links.css';

export default function LinksWindow({ pendingId }: { pendingId: number }) {
  const settings = useSettings();
  const queues = useStore((s) => s.queues);
  const root = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const [list, setList] = useState<PendingLinks | null>(null);
  const [failed, setFailed] = useState(false);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState('');
  const [types, setTypes] = useState<Set<string>>(new Set());
  const [folder, setFolder] = useState('');
  const [category, setCategory] = useState('');
  const [queue, setQueue] = useState('');
  const [adding, setAdding] = useState(false);
  const addingRef = useRef(false);

  useFitWindowHeight(root);

  useEffect(() => {
    setWindowTitle(translate('Download links'));
    callCommand(invoke('get_pending_links', { id: pendingId }), translate('This list is no longer available')).then(
      (l) => {
        if (!l) {
          setFailed(true);
          return;
        }
        setList(l);
        setChecked(initiallyTicked(l.links));
      },
    );
    callCommand(invoke('list_queues')).then((q) => {
      if (q) windowStore.getState().setQueues(q);
    });
  }, [pendingId]);

  const links = list?.links ?? [];
  const counts = typeCounts(links);
  const visible = visibleLinks(links, types, filter);
  const chosen = visible.filter((l) => checked.has(l.url));
  const categories = (Array.isArray(settings?.categories) ? settings!.categories : []) as {
    id: string;
    name: string;
  }[];

  const usable = chosen.length > 0 && !adding;

  const toggle = (url: string) => setChecked((old) => toggled(old, url));
  const toggleType = (t: string) => setTypes((old) => toggled(old, t));

  const add = async (startNow: boolean) => {
    if (addingRef.current || chosen.length === 0) return;
    addingRef.current = true;
    setAdding(true);
    const req = {
      pendingId,
      urls: chosen.map((l) => l.url),
      saveDir: folder.trim() || null,
      category: category || null,
      queueId: queue || null,
      startNow,
    };
    const ids = await callCommand(invoke('add_links', { req }), translate('Could not add the downloads'));
    addingRef.current = false;
    setAdding(false);
    if (ids !== undefined) void closeThisWindow();
  };

  const cancel = async () => {
    if (addingRef.current) return;
    await callCommand(invoke('cancel_pending_links', { id: pendingId }));
    void closeThisWindow();
  };
  useEscapeKey(() => void cancel());
  useDefaultButton(primary, usable ? () => void add(true) : null);

  return (
    <div class="window links-window" ref={root}>
      <div class="ln-head">
        <div class="ln-title">
          <strong>{list ? headerText(list.source, links.length) : '\u00a0'}</strong>
          {list?.pageUrl && (
            <span class="dim ln-page selectable" title={list.pageUrl}>
              {list.pageUrl}
            </span>
          )}
        </div>
        <input
          type="search"
          class="ln-filter"
          placeholder={translate('Filter')}
          aria-label={translate('Filter')}
          value={filter}
          onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
        />
      </div>

      {counts.length > 1 && (
        <div class="ln-chips" role="group" aria-label={translate('Type')}>
          {counts.map(([t, n]) => (
            <button
              type="button"
              key={t}
              class={`chip${types.has(t) ? ' on' : ''}`}
              aria-pressed={types.has(t)}
              onClick={() => toggleType(t)}
            >
              {t === NO_TYPE ? translate('(none)') : t} <span class="chip-count">{n}</span>
            </button>
          ))}
          {types.size > 0 && (
            <button type="button" class="chip" onClick={() => setTypes(new Set())}>
              {translate('Show all')}
            </button>
          )}
        </div>
      )}

      <div class="ln-table-wrap">
        {!list && !failed ? (
          <div class="ln-loading">
            <Spinner size={20} />
          </div>
        ) : (
          <CheckTable
            class="ln-table"
            columns={[
              { label: translate('File name'), width: '240px' },
              { label: translate('Type'), width: '54px' },
              { label: translate('Address') },
            ]}
            rows={visible}
            keyOf={(l) => l.url}
            ticked={checked}
            onToggle={toggle}
            onTickAll={(on) => setChecked(bulkTick(checked, visible, on ? 'all' : 'none'))}
            allLabel={translate('All')}
            labelOf={(l) => l.fileName}
            titleOf={(l) => l.text || l.url}
            empty={list ? (links.length > 0 ? translate('Nothing matches the filter.') : translate('No links.')) : null}
            emptyClass="ln-empty"
            cells={(l) => (
              <>
                <td class="ln-name">
                  <FileIcon kind={fileKind(l.fileName)} size={16} />
                  <span>{l.fileName}</span>
                </td>
                <td>{typeOf(l) === NO_TYPE ? '' : l.ext.toUpperCase()}</td>
                <td class="ln-url">{l.url}</td>
              </>
            )}
          />
        )}
      </div>

      <div class="ln-bulk">
        <button type="button" class="btn small" onClick={() => setChecked(bulkTick(checked, visible, 'all'))}>
          {translate('All')}
        </button>
        <button type="button" class="btn small" onClick={() => setChecked(bulkTick(checked, visible, 'none'))}>
          {translate('None')}
        </button>
        <button type="button" class="btn small" onClick={() => setChecked(bulkTick(checked, visible, 'invert'))}>
          {translate('Invert')}
        </button>
        <span class="dim ln-count">
          {translate('{n} of {total} selected', { n: chosen.length, total: visible.length })}
        </span>
      </div>

      <div class="ln-where">
        <label class="dim">{translate('Folder')}</label>
        <PathInput
          value={folder}
          onChange={setFolder}
          placeholder={translate('Category folders (automatic)')}
          title={translate('Save the files to')}
        />
        <select
          title={translate('Category')}
          aria-label={translate('Category')}
          value={category}
          onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value)}
        >
          <option value="">{translate('Category by file type')}</option>
          {categories.map((c) => (
            <option key={c.id} value={c.id}>
              {builtinName(c.name)}
            </option>
          ))}
        </select>
        <select
          title={translate('Queue')}
          aria-label={translate('Queue')}
          value={queue}
          onChange={(e) => setQueue((e.currentTarget as HTMLSelectElement).value)}
        >
          <option value="">{translate('No queue')}</option>
          {queues.map((q) => (
            <option key={q.id} value={q.id}>
              {builtinName(q.name)}
            </option>
          ))}
        </select>
      </div>

      <div class="fi-footer">
        <span class="fi-spacer" />
        <button type="button" class="btn" onClick={() => void cancel()}>
          {translate('Cancel')}
        </button>
        <button
          type="button"
          class="btn"
          title={translate('Add without starting')}
          disabled={chosen.length === 0 || adding}
          onClick={() => void add(false)}
        >
          {translate('Later')}
        </button>
        <button
          type="button"
          class="btn primary"
          ref={primary}
          disabled={chosen.length === 0 || adding}
          onClick={() => void add(true)}
        >
          {primaryLabel(chosen.length)}
        </button>
      </div>
    </div>
  );
}

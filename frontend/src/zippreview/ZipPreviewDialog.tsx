import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Spinner } from '../components/controls';
import { Dialog } from '../components/dialog';
import { useVirtualRows } from '../components/virtualRows';
import { FileIcon, Glyph, Icon, KIND_ICONS } from '../components/icons';
import { fileKind } from '../format/filekind';
import { formatShortDateTime, formatSize } from '../format/format';
import { translate } from '../i18n/i18n';
import { invoke } from '../shell/bridge';
import { errorText } from '../shell/commands';
import { useStore } from '../shell/page';
import type { Modal } from '../shell/store';
import {
  allFolders,
  buildTree,
  nextSort,
  pathKey,
  percentText,
  savedRatio,
  statusLine,
  visibleRows,
  type Row,
  type Sort,
  type SortKey,
  type ZipListing,
  type ZipNode,
} from './tree';
import './zippreview.css';

const ROW = 24;
const PAGE = 12;

const COLUMNS: { key: SortKey; label: () => string; class: string }[] = [
  { key: 'name', label: () => translate('Name'), class: 'zp-name' },
  { key: 'size', label: () => translate('Size'), class: 'zp-num' },
  { key: 'compressedSize', label: () => translate('Packed'), class: 'zp-num' },
  { key: 'saved', label: () => translate('Saved'), class: 'zp-saved' },
  { key: 'modified', label: () => translate('Modified'), class: 'zp-date' },
];

/** The name with the part the filter matched marked; text only, never markup. */
function NameText({ name, match }: { name: string; match: [number, number] | null }) {
  if (!match) return <span class="zp-label">{name}</span>;
  return (
    <span class="zp-label">
      {name.slice(0, match[0])}
      <mark>{name.slice(match[0], match[1])}</mark>
      {name.slice(match[1])}
    </span>
  );
}

function NodeIcon({ node }: { node: ZipNode }) {
  if (node.isDir) return <Icon name="folder" size={16} tint="blue" />;
  const k = KIND_ICONS[fileKind(node.name)];
  return <Icon name={k.icon} size={16} tint={k.tint} />;
}

function SavedCell({ node }: { node: ZipNode }) {
  const ratio = savedRatio(node);
  if (ratio == null) return null;
  return (
    <>
      <span class="zp-bar">
        <span style={{ width: `${Math.round(ratio * 100)}%` }} />
      </span>
      <span>{percentText(ratio)}</span>
    </>
  );
}

/** The archive's name, its kind and size, and whether its list was cut to the listing's bound. */
function HeadText({ name, listing }: { name: string | null; listing: ZipListing | null }) {
  return (
    <div class="zp-head-text">
      <div class="zp-head-name">{name ?? translate('archive')}</div>
      <div class="dim">
        {translate('ZIP archive')}
        {listing && ` \u2014 ${formatSize(listing.totalSize)}`}
      </div>
      {listing?.entriesLimited && (
        <div class="zp-limited" role="status">
          {translate('The archive holds more entries than can be shown: only the first {n} are listed.', {
            n: listing.entries.length,
          })}
        </div>
      )}
    </div>
  );
}

export function ZipPreviewDialog({ id, onClose, top = true }: { id: number; onClose: () => void; top?: boolean }) {
  const name = useStore((s) => s.downloads.get(id)?.fileName ?? null);
  const [listing, setListing] = useState<ZipListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<Sort>({ key: 'name', desc: false });
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const [selected, setSelected] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const filterField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let current = true;
    setListing(null);
    setError(null);
    setSelected(null);
    invoke('zip_preview', { id }).then(
      (l) => current && setListing(l),
      (e: unknown) => current && setError(errorText(e)),
    );
    return () => {
      current = false;
    };
  }, [id]);

  const tree = useMemo(() => (listing ? buildTree(listing.entries) : null), [listing]);
  useEffect(() => setOpen(new Set(tree?.initiallyOpen ?? [])), [tree]);
  const filtering = filter.trim() !== '';
  const rows: Row[] = useMemo(
    () => (tree ? visibleRows(tree.root, open, sort, filter) : []),
    [tree, open, sort, filter],
  );
  const index = selected == null ? -1 : rows.findIndex((r) => pathKey(r.node.path) === selected);
  const selectedNode = index >= 0 ? rows[index].node : null;
  const virtual = useVirtualRows(scroller, rows.length, { row: ROW, overscan: 16 });

  const toggle = (node: ZipNode) => {
    if (!node.isDir) return;
    const key = pathKey(node.path);
    setOpen((old) => {
      const next = new Set(old);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  };
  const selectAt = (i: number) => {
    if (rows.length === 0) return;
    const at = Math.max(0, Math.min(rows.length - 1, i));
    setSelected(pathKey(rows[at].node.path));
    virtual.scrollToIndex(at);
  };

  // Command-F or Control-F anywhere in the dialog goes to the filter.
  useEffect(() => {
    if (!top) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        filterField.current?.focus();
        filterField.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [top]);

  const onTableKey = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const row = index >= 0 ? rows[index] : null;
    let handled = true;
    switch (e.key) {
      case 'ArrowDown':
        selectAt(index + 1);
        break;
      case 'ArrowUp':
        selectAt(index < 0 ? 0 : index - 1);
        break;
      case 'Home':
        selectAt(0);
        break;
      case 'End':
        selectAt(rows.length - 1);
        break;
      case 'PageDown':
        selectAt(index + PAGE);
        break;
      case 'PageUp':
        selectAt(index - PAGE);
        break;
      case 'ArrowRight':
        if (row?.node.isDir) {
          if (!row.open) toggle(row.node);
          else if (rows[index + 1]?.depth > row.depth) selectAt(index + 1);
        }
        break;
      case 'ArrowLeft':
        if (row?.node.isDir && row.open && !filtering) toggle(row.node);
        else if (row && row.node.path.length > 1) {
          const parent = pathKey(row.node.path.slice(0, -1));
          const at = rows.findIndex((r) => pathKey(r.node.path) === parent);
          if (at >= 0) selectAt(at);
        }
        break;
      case 'Enter':
      case ' ':
        if (row) toggle(row.node);
        break;
      default:
        handled = false;
    }
    if (handled) e.preventDefault();
  };

  const onFilterKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && filter !== '') {
      e.preventDefault();
      e.stopPropagation();
      setFilter('');
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      scroller.current?.focus();
      selectAt(0);
    }
  };

  const title = translate('Contents of {name}', { name: name ?? translate('archive') });
  const status = statusLine(tree, listing, selectedNode);
  const rowsDisabled = !listing;

  let body: JSX.Element | null = null;
  if (error != null) {
    body = (
      <div class="zp-message zp-error" role="alert">
        <Icon name="warn" size={20} tint="orange" />
        <span>{error}</span>
      </div>
    );
  } else if (!listing) {
    body = (
      <div class="zp-message">
        <Spinner size={18} />
        <span>{translate("Reading the archive's table of contents…")}</span>
      </div>
    );
  } else if (rows.length === 0) {
    body = (
      <div class="zp-message">
        {filtering && <Icon name="search" size={18} />}
        <span>{filtering ? translate('Nothing matches the filter.') : translate('The archive is empty.')}</span>
      </div>
    );
  }

  return (
    <Dialog
      title={title}
      icon="archive"
      width={800}
      top={top}
      onClose={onClose}
      class="zp-dialog"
      footerLeft={
        <span class="zp-status" data-testid="zip-status">
          {selectedNode && <NodeIcon node={selectedNode} />}
          {status.path != null && <span class="zp-status-path">{status.path}</span>}
          <span class="dim">{status.text}</span>
        </span>
      }
      footer={
        <button type="button" class="btn" onClick={onClose}>
          {translate('Close')}
        </button>
      }
    >
      <div class="zp-head">
        <FileIcon kind="archive" size={36} />
        <HeadText name={name} listing={listing} />
        <div class="zp-tools">
          <button type="button" class="btn" disabled={rowsDisabled || filtering} onClick={() => setOpen(new Set())}>
            {translate('Collapse all')}
          </button>
          <button
            type="button"
            class="btn"
            disabled={rowsDisabled || filtering || !tree || tree.folders === 0}
            onClick={() => tree && setOpen(new Set(allFolders(tree.root)))}
          >
            {translate('Expand all')}
          </button>
          <input
            ref={filterField}
            type="text"
            class="zp-filter"
            placeholder={translate('Find in the archive')}
            aria-label={translate('Find in the archive')}
            value={filter}
            disabled={rowsDisabled}
            onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
            onKeyDown={onFilterKey}
          />
        </div>
      </div>
      <div class="zp-table">
        <div class="zp-header" role="row">
          {COLUMNS.map((c) => (
            <button
              type="button"
              key={c.key}
              class={`zp-cell ${c.class}`}
              role="columnheader"
              aria-sort={sort.key === c.key ? (sort.desc ? 'descending' : 'ascending') : 'none'}
              onClick={() => setSort((s) => nextSort(s, c.key))}
            >
              <span>{c.label()}</span>
              {sort.key === c.key && <Glyph name={sort.desc ? 'down' : 'up'} size={12} />}
            </button>
          ))}
        </div>
        <div
          ref={scroller}
          class="zp-rows"
          tabIndex={0}
          role="treegrid"
          aria-label={title}
          aria-rowcount={rows.length}
          data-autofocus
          onKeyDown={onTableKey}
        >
          {body ?? (
            <div style={{ height: `${virtual.getTotalSize()}px`, position: 'relative' }}>
              {virtual.getVirtualItems().map((v) => {
                const r = rows[v.index];
                if (!r) return null;
                const n = r.node;
                const full = n.path.join('/');
                return (
                  <div
                    key={full + (n.isDir ? '/' : '') + v.index}
                    class={`zp-row${v.index % 2 ? ' odd' : ''}${v.index === index ? ' selected' : ''}`}
                    style={{ transform: `translateY(${v.start}px)` }}
                    title={full}
                    role="row"
                    aria-selected={v.index === index}
                    aria-expanded={n.isDir ? r.open : undefined}
                    aria-level={r.depth + 1}
                    onClick={() => setSelected(pathKey(n.path))}
                    onDblClick={() => toggle(n)}
                  >
                    <div class="zp-cell zp-name" style={{ paddingLeft: `${r.depth * 16 + 4}px` }}>
                      <span
                        class={`zp-twisty${n.isDir ? '' : ' none'}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          toggle(n);
                        }}
                      >
                        {n.isDir && <Glyph name={r.open ? 'chevronDown' : 'chevronRight'} size={12} />}
                      </span>
                      <NodeIcon node={n} />
                      <NameText name={n.name} match={r.match} />
                    </div>
                    <div class="zp-cell zp-num">{formatSize(n.size)}</div>
                    <div class="zp-cell zp-num">{formatSize(n.compressedSize)}</div>
                    <div class="zp-cell zp-saved">
                      <SavedCell node={n} />
                    </div>
                    <div class="zp-cell zp-date">{formatShortDateTime(n.modified)}</div>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </div>
    </Dialog>
  );
}

/** The dialog as a kind of the main window's stack. */
export default function ZipPreviewView({ modal, top, close }: { modal: Modal; top: boolean; close: () => void }) {
  return <ZipPreviewDialog id={Number(modal.id)} onClose={close} top={top} />;
}

import { formatSize, percentText } from '../format/format';
import { translate } from '../i18n/i18n';

import type { ZipEntry, ZipListing } from '../shell/contract.gen';

export type { ZipEntry, ZipListing } from '../shell/contract.gen';

export interface ZipNode {
  name: string;
  path: string[];
  isDir: boolean;
  size: number;
  compressedSize: number;
  modified: number | null;
  files: number;
  children: ZipNode[];
}

export type SortKey = 'name' | 'size' | 'compressedSize' | 'saved' | 'modified';
export interface Sort {
  key: SortKey;
  desc: boolean;
}

export interface ZipTree {
  root: ZipNode;
  folders: number;
  /** The folders open at first: the single top folder, when the archive has nothing else at its top. */
  initiallyOpen: string[];
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export const naturalCompare = (a: string, b: string) => collator.compare(a, b);

/** The key of a node in the sets of open folders and of the selection. */
export const pathKey = (path: readonly string[]) => path.join('/');

/** An entry's path as parts: backslashes are separators, and empty and "." parts go. */
export function splitEntryName(name: string): string[] {
  // Most names need neither the replacement nor the filter; an archive has up to 100,000 of them.
  const parts = (name.includes('\\') ? name.replace(/\\/g, '/') : name).split('/');
  return parts.some(droppedPart) ? parts.filter((p) => !droppedPart(p)) : parts;
}

const droppedPart = (p: string) => p === '' || p === '.';

/**
 * A folder. Its totals are known once the tree is built; its files become nodes, and its children are sorted,
 * only when they are first read, which for most folders of a large archive is never.
 */
class Folder implements ZipNode {
  readonly isDir = true;
  size = 0;
  compressedSize = 0;
  modified: number | null = null;
  files = 0;
  /** The folder's own entry gave it a time, so it does not take the latest from below. */
  ownTime = false;
  /** The latest time of the files directly in it. */
  latest: number | null = null;
  /** Its subfolders, then its file nodes once they are made. */
  readonly list: ZipNode[] = [];
  /** Its file entries not made into nodes yet. */
  pending: ZipEntry[] = [];
  private sorted = false;

  constructor(
    readonly name: string,
    readonly path: string[],
  ) {}

  get children(): ZipNode[] {
    if (this.pending.length > 0) {
      for (const e of this.pending) this.list.push(fileNode(e, splitEntryName(e.name)));
      this.pending = [];
      this.sorted = false;
    }
    if (!this.sorted) {
      this.list.sort(byNameFoldersFirst);
      this.sorted = true;
    }
    return this.list;
  }

  addFile(e: ZipEntry) {
    this.pending.push(e);
    this.files++;
    this.size += e.size;
    this.compressedSize += e.compressedSize;
    if (e.modified != null && (this.latest == null || e.modified > this.latest)) this.latest = e.modified;
  }
}

const fileNode = (e: ZipEntry, path: string[]): ZipNode => ({
  name: path[path.length - 1],
  path,
  isDir: false,
  size: e.size,
  compressedSize: e.compressedSize,
  modified: e.modified,
  files: 1,
  children: [],
});

/** Adds each folder's subfolders into its totals; a folder without a time of its own takes the latest below. */
function addUp(folder: Folder) {
  let latest = folder.latest;
  for (const sub of folder.list as Folder[]) {
    addUp(sub);
    folder.size += sub.size;
    folder.compressedSize += sub.compressedSize;
    folder.files += sub.files;
    if (sub.modified != null && (latest == null || sub.modified > latest)) latest = sub.modified;
  }
  if (!folder.ownTime) folder.modified = latest;
}

export function buildTree(entries: readonly ZipEntry[]): ZipTree {
  const root = new Folder('', []);
  const folders = new Map<string, Folder>([['', root]]);
  const folderAt = (parts: string[], depth: number): Folder => {
    let node = root;
    for (let i = 0; i < depth; i++) {
      const key = pathKey(parts.slice(0, i + 1));
      let next = folders.get(key);
      if (!next) {
        next = new Folder(parts[i], parts.slice(0, i + 1));
        folders.set(key, next);
        node.list.push(next);
      }
      node = next;
    }
    return node;
  };
  // The files of a folder mostly follow each other: a file whose name is the last one's folder text and a
  // plain last part goes to that folder without splitting its name.
  let lastPrefix: string | null = null;
  let lastFolder = root;
  for (const e of entries) {
    const name = e.name;
    if (e.isDir) {
      const parts = splitEntryName(name);
      if (parts.length === 0) continue;
      const folder = folderAt(parts, parts.length);
      if (e.modified != null) {
        folder.modified = e.modified;
        folder.ownTime = true;
      }
      continue;
    }
    const cut = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    const plainLast = cut < name.length - 1 && !(cut === name.length - 2 && name.endsWith('.'));
    if (plainLast && lastPrefix !== null && cut + 1 === lastPrefix.length && name.startsWith(lastPrefix)) {
      lastFolder.addFile(e);
      continue;
    }
    const parts = splitEntryName(name);
    if (parts.length === 0) continue;
    lastFolder = folderAt(parts, parts.length - 1);
    lastPrefix = plainLast ? name.slice(0, cut + 1) : null;
    lastFolder.addFile(e);
  }
  addUp(root);
  const only = root.pending.length === 0 && root.list.length === 1 ? [pathKey(root.list[0].path)] : [];
  return { root, folders: folders.size - 1, initiallyOpen: only };
}

function byNameFoldersFirst(a: ZipNode, b: ZipNode): number {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
  return naturalCompare(a.name, b.name);
}

/** 1 − packed / size, at least 0; none for an empty node. */
export function savedRatio(node: Pick<ZipNode, 'size' | 'compressedSize'>): number | null {
  if (!(node.size > 0)) return null;
  return Math.max(0, 1 - node.compressedSize / node.size);
}

export const ratioText = (ratio: number) => percentText(ratio * 100, 0);

function sortValue(node: ZipNode, key: SortKey): number {
  if (key === 'saved') return savedRatio(node) ?? -1;
  if (key === 'modified') return node.modified ?? 0;
  if (key === 'size') return node.size;
  if (key === 'compressedSize') return node.compressedSize;
  return 0;
}

/** A folder's children in display order: folders first whatever the sort, then by the key, ties by name. */
export function sortChildren(children: readonly ZipNode[], sort: Sort): ZipNode[] {
  const dir = sort.desc ? -1 : 1;
  return [...children].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    if (sort.key === 'name') return dir * naturalCompare(a.name, b.name);
    const d = sortValue(a, sort.key) - sortValue(b, sort.key);
    return d !== 0 ? dir * Math.sign(d) : naturalCompare(a.name, b.name);
  });
}

/** The sort after a click on a column header. */
export function nextSort(current: Sort, key: SortKey): Sort {
  if (current.key === key) return { key, desc: !current.desc };
  return { key, desc: key !== 'name' };
}

export interface Row {
  node: ZipNode;
  depth: number;
  /** Drawn open: in the open set, or opened by the filter. */
  open: boolean;
  /** Where the filter matched the name, if it did. */
  match: [number, number] | null;
}

/** The rows shown: a walk of the tree with open folders, or, with a filter, everything that matches and its folders. */
export function visibleRows(root: ZipNode, open: ReadonlySet<string>, sort: Sort, filter: string): Row[] {
  const needle = filter.trim().toLowerCase();
  const rows: Row[] = [];
  const walk = (node: ZipNode, depth: number): Row[] => {
    const out: Row[] = [];
    for (const child of sortChildren(node.children, sort)) {
      const at = needle ? child.name.toLowerCase().indexOf(needle) : -1;
      const match: [number, number] | null = at >= 0 ? [at, at + needle.length] : null;
      if (!needle) {
        const isOpen = child.isDir && open.has(pathKey(child.path));
        out.push({ node: child, depth, open: isOpen, match: null });
        if (isOpen) out.push(...walk(child, depth + 1));
        continue;
      }
      const below = child.isDir ? walk(child, depth + 1) : [];
      if (below.length > 0) {
        out.push({ node: child, depth, open: true, match }, ...below);
      } else if (match) {
        out.push({ node: child, depth, open: child.isDir && open.has(pathKey(child.path)), match });
      }
    }
    return out;
  };
  rows.push(...walk(root, 0));
  return rows;
}

/** Every folder's key, for "Expand all". */
export function allFolders(root: ZipNode): string[] {
  const out: string[] = [];
  const walk = (n: ZipNode) => {
    for (const c of n.children) {
      if (!c.isDir) continue;
      out.push(pathKey(c.path));
      walk(c);
    }
  };
  walk(root);
  return out;
}

const filesText = (n: number) => (n === 1 ? translate('{n} file', { n }) : translate('{n} files', { n }));
const foldersText = (n: number) => (n === 1 ? translate('{n} folder', { n }) : translate('{n} folders', { n }));

/** The footer's line: the selected row's full path and its size, or the whole archive's counts and sizes. */
export function statusLine(
  tree: ZipTree | null,
  listing: ZipListing | null,
  selected: ZipNode | null,
): { path: string | null; text: string } {
  if (selected) {
    const path = selected.path.join('/');
    const text = selected.isDir
      ? `${filesText(selected.files)} · ${formatSize(selected.size)}`
      : formatSize(selected.size);
    return { path, text };
  }
  if (!tree || !listing) return { path: null, text: '' };
  let text = `${filesText(tree.root.files)}, ${foldersText(tree.folders)}  ·  ${formatSize(listing.totalSize)} → ${formatSize(tree.root.compressedSize)}`;
  const saved = savedRatio(tree.root);
  if (saved != null && saved > 0) text += ` (${translate('{pct} smaller', { pct: ratioText(saved) })})`;
  return { path: null, text };
}

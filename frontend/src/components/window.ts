import { translate } from '../i18n/i18n';
import { bootInfo, invoke, platform } from '../shell/bridge';

export function setWindowTitle(text: string) {
  if (document.title !== text) document.title = text;
  platform('set_title', { title: text }).catch(() => {});
}

export async function closeThisWindow() {
  try {
    await invoke('close_window', { label: bootInfo().label });
  } catch (err) {
    console.error('close_window failed', err);
    await platform('close').catch(() => {});
  }
}

export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface FileDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export async function chooseFolder(defaultPath?: string, title?: string): Promise<string | null> {
  const answer = await platform('dialog_folder', {
    title: title ?? translate('Choose a folder'),
    defaultPath: defaultPath ?? null,
  });
  return typeof answer === 'string' ? answer : null;
}

export async function chooseFile(options: FileDialogOptions = {}): Promise<string | null> {
  const answer = await platform('dialog_file', {
    ...options,
    title: options.title ?? translate('Open file'),
  });
  return typeof answer === 'string' ? answer : null;
}

export async function chooseFiles(options: FileDialogOptions = {}): Promise<string[]> {
  const answer = await platform('dialog_files', {
    ...options,
    title: options.title ?? translate('Open file'),
  });
  if (typeof answer === 'string') return [answer];
  return Array.isArray(answer) ? answer.filter((p) => typeof p === 'string') : [];
}

export async function chooseSavePath(options: FileDialogOptions = {}): Promise<string | null> {
  const answer = await platform('dialog_save', { ...options });
  return typeof answer === 'string' ? answer : null;
}

/** True for the addresses the opener takes: http and https only. */
export function isWebAddress(address: string): boolean {
  try {
    const u = new URL(address.trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** Hands a web address to the system's browser; local files go through the file commands instead. */
export async function openExternal(address: string): Promise<void> {
  if (!isWebAddress(address)) throw 'only http and https addresses are opened';
  await platform('open_url', { url: address.trim() });
}

export async function readClipboard(): Promise<string> {
  try {
    const text = await invoke('read_clipboard_text');
    return typeof text === 'string' ? text : '';
  } catch {
    return '';
  }
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await platform('clipboard_write', { text });
    return true;
  } catch {
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.style.position = 'fixed';
    field.style.opacity = '0';
    document.body.appendChild(field);
    field.select();
    let ok: boolean;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    field.remove();
    return ok;
  }
}

// The names the menus, the tray and the program send the main window, as the actions it runs.

const TAB_ALIASES: Record<string, string> = {
  general: 'general',
  filetypes: 'filetypes',
  'file-types': 'filetypes',
  saveto: 'saveto',
  'save-to': 'saveto',
  categories: 'saveto',
  downloads: 'downloads',
  connection: 'connection',
  proxy: 'connection',
  speed: 'speed',
  limiter: 'speed',
  logins: 'logins',
  'site-logins': 'logins',
  sounds: 'sounds',
  antivirus: 'antivirus',
  browser: 'browser',
  integration: 'browser',
  'browser-integration': 'browser',
};

export function optionsTab(name: string | null | undefined): string {
  return (name && Object.hasOwn(TAB_ALIASES, name) && TAB_ALIASES[name]) || 'general';
}

export type MenuCall =
  | {
      action:
        | 'addUrl'
        | 'addBatch'
        | 'addBatchClipboard'
        | 'import'
        | 'export'
        | 'grabber'
        | 'scheduler'
        | 'about'
        | 'feedback'
        | 'checkUpdates';
    }
  | { action: 'resume' | 'stop' | 'stopAll' | 'delete' | 'deleteCompleted' | 'speedLimiterToggle' | 'find' }
  | { action: 'options'; tab?: string }
  | { action: 'startQueue' | 'stopQueue'; id: string };

const SIMPLE: Record<string, MenuCall['action']> = {
  'add-url': 'addUrl',
  'add-batch': 'addBatch',
  'add-batch-clipboard': 'addBatchClipboard',
  import: 'import',
  'add-from-files': 'import',
  export: 'export',
  grabber: 'grabber',
  scheduler: 'scheduler',
  about: 'about',
  feedback: 'feedback',
  'check-updates': 'checkUpdates',
  resume: 'resume',
  stop: 'stop',
  'stop-all': 'stopAll',
  delete: 'delete',
  'delete-completed': 'deleteCompleted',
  'speed-limiter-toggle': 'speedLimiterToggle',
  find: 'find',
};

/** A `menu-action` payload (a text, or an object with `action`) as the window's action; null for an unknown name. */
export function parseMenuAction(payload: unknown): MenuCall | null {
  const text =
    typeof payload === 'string'
      ? payload
      : payload && typeof payload === 'object' && typeof (payload as { action?: unknown }).action === 'string'
        ? (payload as { action: string }).action
        : null;
  if (text === null) return null;
  const colon = text.indexOf(':');
  const name = colon < 0 ? text : text.slice(0, colon);
  const arg = colon < 0 ? '' : text.slice(colon + 1);
  // Without a page name the dialog opens on the page the user last chose.
  if (name === 'options') return arg ? { action: 'options', tab: optionsTab(arg) } : { action: 'options' };
  if (name === 'start-queue') return { action: 'startQueue', id: arg || 'main' };
  if (name === 'stop-queue') return { action: 'stopQueue', id: arg || 'main' };
  if (colon >= 0 || !Object.hasOwn(SIMPLE, name)) return null;
  return { action: SIMPLE[name] } as MenuCall;
}

// The settings, site-tool, sound, integration and leftover-file commands for the fake bridge: enough to
// drive the Options dialog. Passwords behave as the program keeps them: never in an answer, a non-empty one
// replaces the kept one, an empty one leaves it.
export function defaultSettings() {
  return {
    launchOnStartup: false,
    startMinimized: false,
    closeToTray: true,
    checkForUpdates: true,
    monitorClipboard: true,
    theme: 'light',
    language: 'en',
    toolbarStyle: 'large',
    doubleClickAction: 'open',
    keepAwake: true,
    notifications: true,
    confirmDelete: true,
    usageStats: true,
    showFileInfoDialog: true,
    showProgressDialog: true,
    showCompleteDialog: true,
    defaultSaveDir: '/home/user/Downloads',
    useCategoryFolders: true,
    maxConnections: 8,
    serverLimits: [],
    maxRetries: 10,
    retryDelaySecs: 5,
    timeoutSecs: 30,
    duplicateAction: 'ask',
    userAgent: '',
    setServerTime: false,
    markDownloadedFiles: true,
    ignoreCertErrors: false,
    categories: [
      { id: 'general', name: 'General', extensions: [], saveDir: '/home/user/Downloads', builtin: true, sites: [] },
      {
        id: 'compressed',
        name: 'Compressed',
        extensions: ['zip', 'rar', '7z'],
        saveDir: '/home/user/Downloads/Compressed',
        builtin: true,
        sites: [],
      },
      {
        id: 'documents',
        name: 'Documents',
        extensions: ['pdf', 'doc'],
        saveDir: '/home/user/Downloads/Documents',
        builtin: true,
        sites: [],
      },
      {
        id: 'video',
        name: 'Video',
        extensions: ['mp4', 'mkv'],
        saveDir: '/home/user/Downloads/Video',
        builtin: true,
        sites: ['*.youtube.com'],
      },
    ],
    speedLimitEnabled: false,
    speedLimit: 1024,
    quota: { enabled: false, mb: 1024, hours: 24 },
    proxy: {
      mode: 'system',
      http: null,
      https: null,
      ftp: null,
      socks: null,
      bypass: 'localhost, 127.0.0.1, ::1',
      pacUrl: '',
    },
    siteLogins: [],
    captureEnabled: true,
    captureExtensions: ['zip', 'iso', 'mp4'],
    excludedSites: ['*.bank.example'],
    captureMinSizeKb: 0,
    skipKey: 'alt',
    forceKey: 'insert',
    showVideoButton: true,
    mediaMinSizeKb: 300,
    videoButtonExcludedSites: [],
    sounds: {
      enabled: true,
      complete: true,
      failed: true,
      queueStart: false,
      queueStop: true,
      completeFile: '',
      failedFile: '',
      queueStartFile: '',
      queueStopFile: '',
    },
    antivirus: { enabled: false, program: '', args: '"[File]"' },
    ffmpegPath: '',
    ytdlpPath: '',
    ytdlpAutoUpdate: true,
    ui: {},
  };
}

const SERVERS = ['http', 'https', 'ftp', 'socks'];

export function fakeOptions() {
  const secrets = new Map();
  const state = {
    failIntegration: null,
    orphans: [
      { path: '/home/user/Downloads/big-file.iso.jorvpart', size: 3221225472, modified: Date.UTC(2026, 10, 2, 14, 5) },
      {
        path: '/home/user/Downloads/Video/talk.mp4.jorvpart.d',
        size: 52428800,
        modified: Date.UTC(2026, 11, 1, 9, 30),
      },
      { path: '/home/user/Downloads/Compressed/photos.zip.jorvpart', size: 1048576, modified: null },
    ],
    integration: {
      extensionId: 'x',
      chromiumExtensionDir: '',
      firefoxExtensionDir: '',
      firefoxXpiPath: '',
      hostPath: '/usr/lib/jorv/jorv-host',
      hostExists: true,
      browsers: [
        {
          id: 'chrome',
          name: 'Google Chrome',
          detected: true,
          registered: true,
          manifestPath: '',
          extensionInstalled: true,
          extensionEnabled: true,
        },
        {
          id: 'firefox',
          name: 'Firefox',
          detected: true,
          registered: false,
          manifestPath: '',
          extensionInstalled: false,
          extensionEnabled: false,
        },
      ],
      connected: [{ browser: 'Chrome', version: '131', extVersion: '2.0.0', since: 0 }],
      extensionFound: true,
    },
  };

  // What the program does to a saved record: passwords to the keychain, numbers into their ranges.
  const keep = (s) => {
    const out = structuredClone(s);
    for (const k of SERVERS) {
      const server = out.proxy?.[k];
      if (!server) continue;
      if (server.password) secrets.set(`proxy:${k}`, server.password);
      server.password = '';
    }
    for (const l of out.siteLogins ?? []) {
      if (l.password) secrets.set(`login:${l.id}`, l.password);
      l.password = '';
    }
    out.retryDelaySecs = Math.min(600, Math.max(1, out.retryDelaySecs));
    return out;
  };

  const commands = ({ broadcast, state: bridge }) => {
    const saved = (s) => {
      bridge.settings = keep(s);
      broadcast('settings-changed', bridge.settings);
      return bridge.settings;
    };
    return {
      save_settings: ({ settings }) => saved({ ...defaultSettings(), ...settings }),
      // as the engine merges: each key replaced whole, the ui bag entry by entry
      patch_settings: ({ patch }) => {
        const ui = patch.ui && typeof patch.ui === 'object' ? { ...bridge.settings.ui, ...patch.ui } : undefined;
        return saved({ ...bridge.settings, ...patch, ...(ui ? { ui } : {}) });
      },
      reset_settings: () => saved(defaultSettings()),
      import_settings: ({ path }) => {
        if (!path.endsWith('.json')) throw `not a Jorv settings file: ${path}`;
        return saved({ ...defaultSettings(), theme: 'nord', maxConnections: 4 });
      },
      export_settings: () => null,
      tool_status: () => ({
        name: 'yt-dlp',
        found: false,
        path: null,
        version: null,
        managed: false,
        installable: true,
        busy: false,
      }),
      update_tool: () => ({
        name: 'yt-dlp',
        found: true,
        path: '/x/yt-dlp',
        version: '2026.12.01',
        managed: true,
        installable: true,
        busy: false,
      }),
      play_sound: () => null,
      integration_status: () => {
        if (state.failIntegration) throw state.failIntegration;
        return state.integration;
      },
      install_integration: () => state.integration,
      find_orphan_parts: () => state.orphans,
      delete_orphan_parts: ({ paths }) => {
        const before = state.orphans.length;
        state.orphans = state.orphans.filter((o) => !paths.includes(o.path));
        return before - state.orphans.length;
      },
    };
  };
  return { commands, secrets, state };
}

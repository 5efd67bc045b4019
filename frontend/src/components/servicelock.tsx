import { useEffect, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { bootInfo, invoke, listen, platform } from '../shell/bridge';
import type { ServiceLock } from '../shell/contract.gen';
import { currentKind } from '../theme/themes';
import { Icon } from './icons';
import { ProgressBar, Spinner } from './controls';
import { openExternal } from './window';
import { WindowButtons } from './windowButtons';

/** The update the self-update side found; only what the overlay shows of it. */
interface KnownUpdate {
  version: string;
}

const MIN_SPIN_MS = 600;

function asUpdate(value: unknown): KnownUpdate | null {
  if (value && typeof value === 'object' && typeof (value as { version?: unknown }).version === 'string') {
    return { version: (value as KnownUpdate).version };
  }
  return null;
}

/** 1.4.0 reads as 1.4. */
export function shortVersion(version: string): string {
  return /^\d+\.\d+\.0$/.test(version) ? version.slice(0, -2) : version;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/**
 * Follows the service lock: read once, then its change events. The read is answered with the lock as it
 * was when it was asked, so a change event that came first is newer and the answer does not undo it.
 */
function useServiceLock(): [ServiceLock | null, (lock: ServiceLock) => void] {
  const [lock, setLock] = useState<ServiceLock | null>(null);
  useEffect(() => {
    let live = true;
    let changed = false;
    invoke('service_lock').then(
      (l) => live && !changed && setLock(l),
      () => {},
    );
    const off = listen('service-lock-changed', (l) => {
      changed = true;
      if (live) setLock(l);
    });
    return () => {
      live = false;
      void off.then((f) => f());
    };
  }, []);
  return [lock, setLock];
}

/**
 * Covers the window while the service is locked: the page underneath is inert and gets no keys; the
 * overlay says why and offers a new check, the new version's page or an update found already.
 */
export function ServiceLockOverlay({ mainWindow }: { mainWindow: boolean }) {
  const [lock, setLock] = useServiceLock();
  const locked = !!lock?.locked;
  const [update, setUpdate] = useState<KnownUpdate | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!locked) return;
    // The overlay sits inside the page's root: everything beside it goes inert.
    const page = Array.from(box.current?.parentElement?.children ?? []).filter((el) => el !== box.current);
    for (const el of page) el.setAttribute('inert', '');
    (document.activeElement as HTMLElement | null)?.blur?.();
    const onKey = (e: KeyboardEvent) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    box.current?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    return () => {
      for (const el of page) el.removeAttribute('inert');
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
    };
  }, [locked]);

  useEffect(() => {
    if (!locked) return;
    let live = true;
    invoke('pending_update').then(
      (u) => {
        const found = asUpdate(u);
        if (live && found) setUpdate(found);
      },
      () => {},
    );
    const offUpdate = listen('update-available', (u) => {
      const found = asUpdate(u);
      if (live && found) setUpdate(found);
    });
    return () => {
      live = false;
      void offUpdate.then((f) => f());
    };
  }, [locked]);

  if (!lock || !locked) return null;

  const isUpdate = lock.reason === 'update';
  const title = isUpdate ? translate('Update required') : (lock.title ?? translate('Work is in progress'));
  const message =
    isUpdate && !lock.message
      ? translate('This version of Jorv is no longer supported. Please install the new version.')
      : lock.message;
  const mac = bootInfo().platform === 'macos';
  const updateUrl = lock.updateUrl;

  const checkAgain = async () => {
    setChecking(true);
    const started = Date.now();
    try {
      setLock(await invoke('check_service_status'));
    } catch {
      // The lock stays as it was.
    }
    try {
      const found = asUpdate(await invoke('check_for_update'));
      if (found) setUpdate(found);
    } catch {
      // No update side, or no answer: nothing to show.
    }
    const left = MIN_SPIN_MS - (Date.now() - started);
    if (left > 0) await new Promise((r) => setTimeout(r, left));
    setChecking(false);
  };

  const install = async () => {
    setInstalling(true);
    setInstallError(null);
    try {
      await invoke('install_update');
    } catch (e) {
      setInstallError(String(e));
      setInstalling(false);
    }
  };

  let footer: string | null = null;
  if (lock.checkedAt != null) {
    if (isUpdate && lock.minVersion)
      footer = translate('Version {current} · required {min}', { current: lock.appVersion, min: lock.minVersion });
    else {
      const at = new Date(lock.checkedAt);
      footer = translate('Last checked at {time}', { time: `${two(at.getHours())}:${two(at.getMinutes())}` });
    }
  }

  return (
    <div class="service-lock" role="alertdialog" aria-modal="true" aria-labelledby="service-lock-title" ref={box}>
      <div
        class="service-lock-strip"
        onMouseDown={(e) => {
          if (e.button === 0 && e.target === e.currentTarget) platform('start_drag').catch(() => {});
        }}
      >
        {mainWindow && !mac && <WindowButtons maximize={false} />}
      </div>
      <div class="service-lock-card">
        <span class={`app-logo service-lock-logo ${currentKind()}`} aria-hidden="true">
          <Icon name="download" size={40} tint="blue" />
        </span>
        <h1 id="service-lock-title">{title}</h1>
        {message && <p class="service-lock-message selectable">{message}</p>}
        <p class="service-lock-note">{translate('Your downloads are paused and will continue when Jorv is back.')}</p>
        {update && (
          <div class="service-lock-update">
            <h2>{translate('Jorv {version} is available', { version: shortVersion(update.version) })}</h2>
            {installing ? (
              <>
                <ProgressBar value={null} />
                <p>{translate('Downloading…')}</p>
              </>
            ) : (
              <button type="button" class="btn primary" data-autofocus onClick={() => void install()}>
                {translate('Update and Restart')}
              </button>
            )}
            {installError && (
              <p class="service-lock-error">
                {translate('The update could not be installed.')} <span class="selectable">{installError}</span>
              </p>
            )}
          </div>
        )}
        <div class="service-lock-buttons">
          {isUpdate && updateUrl && !update && (
            <button
              type="button"
              class="btn primary"
              data-autofocus
              onClick={() => void openExternal(updateUrl).catch(() => {})}
            >
              {translate('Download the new version')}
            </button>
          )}
          <button type="button" class="btn" disabled={checking} onClick={() => void checkAgain()}>
            {checking ? (
              <>
                <Spinner size={14} /> {translate('Checking…')}
              </>
            ) : (
              translate('Check again')
            )}
          </button>
        </div>
        {footer && <p class="service-lock-footer">{footer}</p>}
      </div>
    </div>
  );
}

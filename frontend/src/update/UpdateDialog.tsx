import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { inlineMarkup, ProgressBar } from '../components/controls';
import { Dialog, type DialogViewProps } from '../components/dialog';
import { Icon } from '../components/icons';
import { formatSize, formatSpeed, formatVersion } from '../format/format';
import { currentLocale, markText, translate } from '../i18n/i18n';
import { isActiveStatus } from '../main/list';
import { invoke } from '../shell/bridge';
import { errorText, refusalKind } from '../shell/commands';
import type { UpdateInfo, UpdateProgress } from '../shell/contract.gen';
import { useEvent, useStore } from '../shell/page';
import {
  downloadPercent,
  itemText,
  nextSpeed,
  parseReleaseNotes,
  releasesToShow,
  type NoteGroup,
  type Release,
  type SpeedState,
} from './notes';
import './update.css';

type View =
  | { state: 'checking' }
  | { state: 'upToDate'; version: string }
  | { state: 'available'; info: UpdateInfo }
  | { state: 'installing'; info: UpdateInfo }
  | { state: 'error'; text: string; info: UpdateInfo | null };

const NO_SPEED: SpeedState = { sample: null, speed: null };

/** A date as "1 Dec", with the year only when it is not this year; null when it cannot be read. */
export function releaseDate(text: string | null | undefined, now = new Date()): string | null {
  if (!text) return null;
  const dayOnly = /^\d{4}-\d{2}-\d{2}$/.test(text.trim());
  const at = new Date(text.trim());
  if (Number.isNaN(at.getTime())) return null;
  const zone = dayOnly ? 'UTC' : undefined;
  const year = dayOnly ? at.getUTCFullYear() : at.getFullYear();
  return new Intl.DateTimeFormat(currentLocale(), {
    day: 'numeric',
    month: 'short',
    year: year === now.getFullYear() ? undefined : 'numeric',
    timeZone: zone,
  }).format(at);
}

const KIND_LABELS = { new: markText('New'), improved: markText('Improved'), fixed: markText('Fixed') };

function groupLabel(g: NoteGroup): string | null {
  if (g.kind) return translate(KIND_LABELS[g.kind]);
  return g.title ?? null;
}

function ReleaseList({ releases }: { releases: Release[] }) {
  const tagged = releases.some((r) => r.groups.some((g) => groupLabel(g) !== null));
  return (
    <div class="upd-notes">
      {releases.map((r, i) => (
        <section key={i} class="upd-release">
          {releases.length > 1 && (
            <div class="upd-release-head">
              {r.version !== undefined && <strong>{translate('Version {version}', { version: r.version })}</strong>}
              {r.date && <span class="dim">{releaseDate(r.date) ?? r.date}</span>}
            </div>
          )}
          <ul>
            {r.groups.flatMap((g, gi) =>
              g.items.map((item, ii) => (
                <li key={`${gi}-${ii}`}>
                  {tagged && groupLabel(g) !== null && (
                    <span class={`upd-tag ${g.kind ?? 'other'}`}>{groupLabel(g)}</span>
                  )}
                  <span>{inlineMarkup(itemText(item))}</span>
                </li>
              )),
            )}
          </ul>
        </section>
      ))}
    </div>
  );
}

function AppIcon({ badge, turning }: { badge?: 'check' | 'alert'; turning?: boolean }) {
  return (
    <div class={`upd-icon${turning ? ' turning' : ''}`}>
      <Icon name="download" size={56} tint="blue" />
      {badge && <span class={`upd-badge ${badge}`}>{badge === 'check' ? '✓' : '!'}</span>}
    </div>
  );
}

function Offer({ info, children }: { info: UpdateInfo; children?: ComponentChildren }) {
  const released = releaseDate(info.date);
  const releases = useMemo(() => releasesToShow(parseReleaseNotes(info.changelog ?? info.notes), info.current), [info]);
  return (
    <div class="upd-offer">
      <div class="upd-head">
        <Icon name="download" size={32} tint="blue" />
        <div class="upd-head-text">
          <div class="upd-kicker">{translate('Software Update')}</div>
          <div class="upd-title">
            {translate('Jorv {version} is available', { version: formatVersion(info.version) })}
          </div>
          <div class="upd-versions dim">
            <span title={translate('You have {current}.', { current: info.current })}>
              {info.current} → {info.version}
            </span>
            {released && <span>{translate('Released {date}', { date: released })}</span>}
          </div>
        </div>
      </div>
      {releases.length > 0 && (
        <>
          <div class="upd-whatsnew">{translate("What's new")}</div>
          <ReleaseList releases={releases} />
        </>
      )}
      {children}
    </div>
  );
}

function ProgressPanel({ progress, speed }: { progress: UpdateProgress | null; speed: number | null }) {
  const installing = !!progress?.installing;
  const total = progress?.total ?? null;
  const percent = progress && !installing ? downloadPercent(progress.downloaded, total) : null;
  const detail = progress
    ? translate('{done} of {total}', {
        done: formatSize(progress.downloaded),
        total: total === null ? '?' : formatSize(total),
      }) + (speed && !installing ? ` · ${formatSpeed(speed)}` : '')
    : null;
  return (
    <div class="upd-progress">
      <div class="upd-progress-line">
        <span>{installing ? translate('Installing… Jorv restarts by itself.') : translate('Downloading update…')}</span>
        {percent !== null && <span class="upd-percent">{percent}%</span>}
      </div>
      <ProgressBar value={percent === null ? null : Math.max(2, percent)} />
      {detail && <div class="upd-detail dim">{detail}</div>}
    </div>
  );
}

function useRunningDownloads(): boolean {
  return useStore((s) => {
    if (s.pending?.counts.active) return true;
    for (const d of s.downloads.values()) if (isActiveStatus(d.status)) return true;
    return false;
  });
}

/** The self-update dialog: a check, the offer with its notes, the installation with progress, or a failure. */
export default function UpdateDialog({ modal, top, close }: DialogViewProps) {
  const given = (modal.info as UpdateInfo | null | undefined) ?? null;
  const [view, setView] = useState<View>(given ? { state: 'available', info: given } : { state: 'checking' });
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [speed, setSpeed] = useState<SpeedState>(NO_SPEED);
  const running = useRunningDownloads();
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);
  const show = (v: View) => live.current && setView(v);

  const check = () => {
    show({ state: 'checking' });
    invoke('check_for_update').then(
      (info) =>
        info
          ? show({ state: 'available', info })
          : invoke('app_info').then(
              (app) => show({ state: 'upToDate', version: app.version }),
              (e) => show({ state: 'error', text: errorText(e), info: null }),
            ),
      (e) => show({ state: 'error', text: errorText(e), info: null }),
    );
  };
  useEffect(() => {
    if (!given) check();
  }, []);

  const install = (info: UpdateInfo) => {
    setProgress(null);
    setSpeed(NO_SPEED);
    show({ state: 'installing', info });
    // A success never answers: the program restarts into the new version.
    invoke('install_update').catch((e) => {
      show(
        refusalKind(e) === 'cancelled' ? { state: 'available', info } : { state: 'error', text: errorText(e), info },
      );
    });
  };

  useEvent('update-progress', (p) => {
    if (view.state !== 'installing') return;
    setProgress(p);
    setSpeed((s) => nextSpeed(s, p, Date.now()));
  });

  const downloading = view.state === 'installing' && !progress?.installing;
  const busy = view.state === 'installing' && !!progress?.installing;
  const cancel = () => void invoke('cancel_update').catch(() => {});
  const onClose = () => {
    if (busy) return;
    if (downloading) cancel();
    close();
  };

  // The frame focuses the primary button only when it opens; a later state's primary button takes it here.
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    body.current?.closest('.dialog')?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
  }, [view.state]);

  const wide = view.state === 'available' || view.state === 'installing';
  return (
    <Dialog
      title={translate('Software Update')}
      width={wide ? 540 : 380}
      top={top}
      onClose={onClose}
      class="upd-dialog"
      footer={
        busy ? undefined : (
          <Buttons
            view={view}
            downloading={downloading}
            close={onClose}
            check={check}
            install={install}
            cancel={cancel}
          />
        )
      }
    >
      <div ref={body} class={`upd-body ${view.state}`} aria-busy={busy || undefined}>
        {view.state === 'checking' && (
          <div class="upd-center">
            <AppIcon turning />
            <div>{translate('Checking for updates…')}</div>
          </div>
        )}
        {view.state === 'upToDate' && (
          <div class="upd-center">
            <AppIcon badge="check" />
            <div class="upd-title">{translate("You're up to date")}</div>
            <div class="dim">
              {translate('Jorv {version} is the latest version.', { version: formatVersion(view.version) })}
            </div>
          </div>
        )}
        {view.state === 'available' && (
          <Offer info={view.info}>
            {running && (
              <div class="upd-running dim">
                {translate('Running downloads stop for the restart and continue in the new version.')}
              </div>
            )}
          </Offer>
        )}
        {view.state === 'installing' && (
          <Offer info={view.info}>
            <ProgressPanel progress={progress} speed={speed.speed} />
          </Offer>
        )}
        {view.state === 'error' && (
          <div class="upd-center">
            <AppIcon badge="alert" />
            <div class="upd-title">
              {view.info ? translate('The update could not be installed.') : translate('Could not check for updates.')}
            </div>
            <div class="upd-error">{view.text}</div>
          </div>
        )}
      </div>
    </Dialog>
  );
}

function Buttons(props: {
  view: View;
  downloading: boolean;
  close: () => void;
  check: () => void;
  install: (info: UpdateInfo) => void;
  cancel: () => void;
}) {
  const { view, close } = props;
  const button = (label: string, onClick: () => void, primary = false) => (
    <button
      type="button"
      class={`btn${primary ? ' primary' : ''}`}
      data-autofocus={primary || undefined}
      onClick={onClick}
    >
      {label}
    </button>
  );
  switch (view.state) {
    case 'checking':
      return button(translate('Cancel'), close);
    case 'upToDate':
      return button(translate('Close'), close, true);
    case 'available':
      return (
        <>
          {button(translate('Later'), close)}
          {button(translate('Update and Restart'), () => props.install(view.info), true)}
        </>
      );
    case 'installing':
      return props.downloading ? button(translate('Cancel'), props.cancel) : null;
    case 'error':
      return (
        <>
          {button(translate('Close'), close)}
          {button(translate('Try Again'), () => (view.info ? props.install(view.info) : props.check()), true)}
        </>
      );
  }
}

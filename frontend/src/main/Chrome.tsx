import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { translate } from '../i18n/i18n';
import { builtinName } from '../format/format';
import { Glyph, Icon, TOOLBAR_ICONS, categoryIcon } from '../components/icons';
import { MenuBar, openPopupAt, openPopupUnder } from '../components/menu';
import { WindowButtons } from '../components/windowButtons';
import { bootInfo, platform } from '../shell/bridge';
import { patchUi, readUi, useStore, windowStore } from '../shell/page';
import type { PopupItem } from '../shell/store';
import { tallyOfMap } from '../shell/rows';
import { currentKind, type Hue } from '../theme/themes';
import * as A from './actions';
import { isResumable, isStoppable, scheduledStart } from './list';
import { menuBar, mod, queueItems } from './menus';
import { chooseFit, type Fit, type Widths } from './toolbarFit';
import { TotalRate } from './TotalRate';

const state = () => windowStore.getState();

export function TitleBar({ version }: { version: string | null }) {
  const menus = useMemo(() => menuBar(), []);
  const mac = bootInfo().platform === 'macos';
  const logo = (
    <span class={`app-logo ${currentKind()}`} aria-hidden="true">
      <Icon name="download" size={18} tint="blue" />
    </span>
  );
  return (
    <div
      class="titlebar"
      onMouseDown={(e) => {
        if (e.button === 0 && e.target === e.currentTarget) platform('start_drag').catch(() => {});
      }}
      onDblClick={(e) => {
        if (e.target === e.currentTarget) platform('toggle_maximize').catch(() => {});
      }}
    >
      {!mac && logo}
      {version?.includes('-beta') && <span class="beta">BETA</span>}
      <MenuBar menus={menus} keys={() => !state().modals.length && !state().countdown?.action} />
      <span class="titlebar-fill" />
      {mac && logo}
      {!mac && <WindowButtons />}
    </div>
  );
}

interface ToolButton {
  id: string;
  label: string;
  tip: string;
  enabled: boolean;
  group?: boolean;
  drop?: boolean;
  run: (el: Element) => void;
  popup?: () => PopupItem[];
}

// A row that is not there: neither resumable nor stoppable.
const NONE = { status: 'completed' } as const;

function useToolButtons(): ToolButton[] {
  // Plain values, so that a change event that moves no button's state draws no toolbar.
  const selResumable = useStore((s) => s.selected.some((id) => isResumable(s.downloads.get(id) ?? NONE)));
  const selStoppable = useStore((s) => s.selected.some((id) => isStoppable(s.downloads.get(id) ?? NONE)));
  const selCount = useStore((s) => s.selected.filter((id) => s.downloads.has(id)).length);
  useStore((s) => s.queues);
  const anyStoppable = useStore((s) => {
    const t = s.pending?.counts ?? tallyOfMap(s.downloads);
    return t.active + t.queued > 0;
  });
  const queuePopup = (start: boolean) => () =>
    queueItems(state().queues, start ? A.startQueue : A.stopQueue, start ? 'stopped' : 'running');
  return [
    {
      id: 'addUrl',
      label: translate('Add URL'),
      tip: translate('Add a download address ({key})', { key: `${mod()}N` }),
      enabled: true,
      run: () => A.openDialog('addUrl'),
    },
    {
      id: 'resume',
      label: translate('Resume'),
      tip: translate('Resume the selected downloads'),
      enabled: selResumable,
      group: true,
      run: () => A.resume(),
    },
    {
      id: 'stop',
      label: translate('Stop'),
      tip: translate('Stop the selected downloads'),
      enabled: selStoppable,
      run: () => A.stop(),
    },
    {
      id: 'stopAll',
      label: translate('Stop All'),
      tip: translate('Stop every download and queue'),
      enabled: anyStoppable,
      run: () => A.runAction({ action: 'stopAll' }),
    },
    {
      id: 'delete',
      label: translate('Delete'),
      tip: translate('Delete the selected downloads (Del)'),
      enabled: selCount > 0,
      group: true,
      run: () => A.deleteDownloads(),
    },
    {
      id: 'deleteCompleted',
      label: translate('Delete Completed'),
      tip: translate('Remove every completed download from the list'),
      enabled: true,
      run: A.deleteCompleted,
    },
    {
      id: 'options',
      label: translate('Options'),
      tip: translate('Options'),
      enabled: true,
      group: true,
      run: () => A.openDialog('options'),
    },
    {
      id: 'scheduler',
      label: translate('Scheduler'),
      tip: translate('Queues and schedules'),
      enabled: true,
      run: () => A.openDialog('scheduler', { queueId: null }),
    },
    {
      id: 'startQueue',
      label: translate('Start Queue'),
      tip: translate('Start a queue'),
      enabled: true,
      group: true,
      drop: true,
      popup: queuePopup(true),
      run: (el) => openPopupUnder(el, queuePopup(true)()),
    },
    {
      id: 'stopQueue',
      label: translate('Stop Queue'),
      tip: translate('Stop a queue'),
      enabled: true,
      drop: true,
      popup: queuePopup(false),
      run: (el) => openPopupUnder(el, queuePopup(false)()),
    },
    {
      id: 'grabber',
      label: translate('Grabber'),
      tip: translate('Site Grabber: collect files from a web site'),
      enabled: true,
      group: true,
      run: () => A.openDialog('grabber'),
    },
    {
      id: 'browser',
      label: translate('Browser'),
      tip: translate('Browser integration'),
      enabled: true,
      run: () => A.openDialog('options', { tab: 'browser' }),
    },
  ];
}

function ButtonFace({ b, style, compact }: { b: ToolButton; style: string; compact: boolean }) {
  const ic = TOOLBAR_ICONS[b.id];
  const add = b.id === 'addUrl';
  const size = add ? 15 : style === 'small' || compact ? 18 : 20;
  const showIcon = add || style !== 'text';
  const showLabel = add || (style !== 'small' && !compact) || style === 'text';
  return (
    <>
      {showIcon && <Icon name={ic.icon} tint={ic.tint} tint2={ic.tint2} size={size} />}
      {showLabel && <span class="tb-label">{b.label}</span>}
      {b.drop && style !== 'small' && <Glyph name="chevronDown" size={10} class="tb-drop" />}
    </>
  );
}

export function Toolbar() {
  const settings = useStore((s) => s.settings);
  const style = (settings?.toolbarStyle as string) || 'large';
  const buttons = useToolButtons();
  const bar = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<Fit>({ mode: 'full', count: buttons.length, labelled: buttons.length });
  const widths = useRef<Widths>({ full: [], wrapped: [], compact: [] });
  // A clicked button's tooltip would stay over the menu or dialog it opened: it has none until the pointer leaves.
  const [hushed, setHushed] = useState<string | null>(null);

  const refit = () => {
    const el = bar.current;
    if (!el) return;
    const cs = getComputedStyle(el);
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 110 - 8;
    const next = chooseFit(widths.current, room, style !== 'small');
    setFit((f) => (f.mode === next.mode && f.count === next.count && f.labelled === next.labelled ? f : next));
  };

  useLayoutEffect(() => {
    const m = measure.current;
    if (!m) return;
    const slots = (sel: string) =>
      [...m.querySelectorAll<HTMLElement>(sel)].map((e) => e.getBoundingClientRect().width + 1);
    widths.current = {
      full: slots('.tb-full > *'),
      wrapped: slots('.tb-wrapped > *'),
      compact: slots('.tb-compact > *'),
    };
    refit();
  }, [style, translate('Add URL')]);

  useEffect(() => {
    const ro = new ResizeObserver(refit);
    if (bar.current) ro.observe(bar.current);
    return () => ro.disconnect();
  }, []);

  const renderButton = (b: ToolButton, compact: boolean, measuring = false, wrap = false) => (
    <>
      {b.group && <span class="tb-divider" />}
      <button
        type="button"
        class={`tb-btn style-${style}${compact ? ' compact' : ''}${wrap ? ' wrap' : ''}`}
        title={hushed === b.id ? undefined : b.tip}
        aria-label={b.label}
        disabled={!b.enabled}
        tabIndex={measuring ? -1 : undefined}
        onPointerLeave={() => setHushed(null)}
        onClick={
          measuring
            ? undefined
            : (e) => {
                setHushed(b.id);
                b.run(e.currentTarget);
              }
        }
      >
        <ButtonFace b={b} style={style} compact={compact} />
      </button>
    </>
  );
  const slot = (b: ToolButton, compact: boolean, measuring = false, wrap = false) => (
    <span class="tb-slot" key={b.id}>
      {renderButton(b, compact, measuring, wrap)}
    </span>
  );

  const shown = buttons.slice(0, fit.count);
  const rest = buttons.slice(fit.count);
  return (
    <div class={`toolbar style-${style}`} ref={bar} role="toolbar">
      <div class="tb-measure" ref={measure} aria-hidden="true">
        <div class="tb-full">{buttons.map((b) => slot(b, false, true))}</div>
        <div class="tb-wrapped">{buttons.map((b) => slot(b, false, true, true))}</div>
        <div class="tb-compact">{buttons.map((b) => slot(b, true, true))}</div>
      </div>
      {shown.map((b, i) => {
        const labelled = fit.mode !== 'compact' && i < fit.labelled;
        return slot(b, !labelled, false, labelled && fit.mode === 'wrapped');
      })}
      {rest.length > 0 && (
        <button
          type="button"
          class="tb-btn tb-more"
          title={hushed === 'more' ? undefined : translate('More buttons')}
          aria-label={translate('More buttons')}
          onPointerLeave={() => setHushed(null)}
          onClick={(e) => {
            setHushed('more');
            openPopupUnder(
              e.currentTarget,
              rest.map((b) => ({
                label: b.label,
                icon: TOOLBAR_ICONS[b.id].icon,
                disabled: !b.enabled,
                submenu: b.popup?.(),
                onClick: b.popup ? undefined : () => b.run(e.currentTarget as Element),
              })),
            );
          }}
        >
          »
        </button>
      )}
      <span class="tb-fill" />
      <SearchBox />
    </div>
  );
}

function SearchBox() {
  const search = useStore((s) => s.search);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    A.focusSearch.current = () => {
      input.current?.focus();
      input.current?.select();
    };
    return () => {
      A.focusSearch.current = null;
    };
  }, []);
  return (
    <label class="search">
      <Icon name="search" size={14} />
      <input
        ref={input}
        type="text"
        value={search}
        placeholder={translate('Search')}
        title={translate('Search the list ({key})', { key: `${mod()}F` })}
        aria-label={translate('Search')}
        onInput={(e) => state().setSearch((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            state().setSearch('');
            (e.currentTarget as HTMLInputElement).blur();
            document.querySelector<HTMLElement>('.dl-list')?.focus();
          }
        }}
      />
    </label>
  );
}

const SECTIONS = [
  { id: 'sec:downloads', title: 'Downloads' },
  { id: 'sec:categories', title: 'Categories' },
  { id: 'sec:queues', title: 'Queues' },
] as const;

interface SideNode {
  id: string;
  label: string;
  icon: { icon: string; tint?: Hue };
  running?: boolean;
  /** The time a queue waits for to start by its schedule. */
  waitsUntil?: string | null;
  queueId?: string;
}

export function Sidebar({ width }: { width: number }) {
  const tallied = useStore((s) => (s.pending ? null : tallyOfMap(s.downloads).nodes));
  const queues = useStore((s) => s.queues);
  const node = useStore((s) => s.node);
  const settings = useStore((s) => s.settings);
  const pending = useStore((s) => s.pending);
  const counts = useMemo(
    () => tallied ?? new Map(pending?.counts.nodes.map((n) => [n.node, n.count]) ?? []),
    [tallied, pending],
  );
  const collapsed = readUi('collapsed', []) ?? [];
  const categories = Array.isArray(settings?.categories)
    ? (settings!.categories as { id: string; name: string }[])
    : [];
  const nodes: Record<string, SideNode[]> = {
    'sec:downloads': [
      { id: 'all', label: translate('All Downloads'), icon: { icon: 'download' } },
      { id: 'unfinished', label: translate('Unfinished'), icon: { icon: 'half' } },
      { id: 'finished', label: translate('Finished'), icon: { icon: 'done' } },
    ],
    'sec:categories': categories.map((c) => ({
      id: `cat:${c.id}`,
      label: builtinName(c.name),
      icon: categoryIcon(c.id),
    })),
    'sec:queues': queues.map((q) => ({
      id: `queue:${q.id}`,
      label: builtinName(q.name),
      icon: { icon: 'queue' },
      running: q.running,
      waitsUntil: scheduledStart(q),
      queueId: q.id,
    })),
  };
  const toggle = (id: string) =>
    patchUi({ collapsed: collapsed.includes(id) ? collapsed.filter((x) => x !== id) : [...collapsed, id] });
  const queueMenu = (e: MouseEvent, q: SideNode) => {
    const running = !!q.running;
    openPopupAt(e, [
      { label: translate('Start queue'), disabled: running, onClick: () => A.startQueue(q.queueId!) },
      { label: translate('Stop queue'), disabled: !running, onClick: () => A.stopQueue(q.queueId!) },
      { separator: true },
      { label: translate('Schedule & files…'), onClick: () => A.openDialog('scheduler', { queueId: q.queueId }) },
    ]);
  };
  return (
    <nav class="sidebar" style={{ width: `${width}px` }} aria-label={translate('Categories')}>
      {SECTIONS.map((sec) => {
        const list = nodes[sec.id];
        if (list.length === 0) return null;
        const closed = collapsed.includes(sec.id);
        return (
          <div class="side-section" key={sec.id}>
            <button type="button" class="side-heading" aria-expanded={!closed} onClick={() => toggle(sec.id)}>
              <Glyph name={closed ? 'chevronRight' : 'chevronDown'} size={10} />
              {translate(sec.title)}
            </button>
            {!closed &&
              list.map((n) => {
                const count = counts.get(n.id) ?? 0;
                return (
                  <button
                    type="button"
                    key={n.id}
                    class={`side-node${node === n.id ? ' active' : ''}`}
                    aria-current={node === n.id ? 'true' : undefined}
                    data-node={n.id}
                    onClick={() => state().setNode(n.id)}
                    onContextMenu={n.queueId ? (e) => queueMenu(e, n) : undefined}
                  >
                    <Icon name={n.icon.icon} tint={n.icon.tint} size={16} />
                    <span class="side-label">{n.label}</span>
                    {n.running && <span class="run-mark" title={translate('Running queues')} />}
                    {n.waitsUntil && (
                      <span
                        class="side-wait"
                        title={translate('{queue} waits until {time}', { queue: n.label, time: n.waitsUntil })}
                      >
                        {n.waitsUntil}
                      </span>
                    )}
                    {count > 0 && <span class="side-count">{count}</span>}
                  </button>
                );
              })}
          </div>
        );
      })}
    </nav>
  );
}

export function Splitter({ width }: { width: number }) {
  const start = (e: MouseEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const move = (m: MouseEvent) =>
      patchUi({ sidebarWidth: Math.max(140, Math.min(420, Math.round(width + m.clientX - x0))) });
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };
  return <div class="splitter" role="separator" aria-orientation="vertical" onMouseDown={start} />;
}

export function StatusBar({ shown }: { shown: number }) {
  const selected = useStore((s) => s.selected);
  const queues = useStore((s) => s.queues);
  const settings = useStore((s) => s.settings);
  const active = useStore((s) => (s.pending?.counts ?? tallyOfMap(s.downloads)).active);
  const queued = useStore((s) => (s.pending?.counts ?? tallyOfMap(s.downloads)).queued);
  const counts = [
    active === 0 && queued === 0
      ? translate('No active downloads')
      : queued > 0
        ? translate('{n} active, {q} queued', { n: active, q: queued })
        : translate('{n} active', { n: active }),
    translate('{n} in list', { n: shown }),
  ];
  if (selected.length) counts.push(translate('{n} selected', { n: selected.length }));
  const limiterOn = !!settings?.speedLimitEnabled;
  const running = queues.filter((q) => q.running).map((q) => builtinName(q.name));
  const waiting = queues.flatMap((q) => {
    const time = scheduledStart(q);
    return time == null ? [] : [translate('{queue} waits until {time}', { queue: builtinName(q.name), time })];
  });
  const said = [running.join(', '), ...waiting].filter(Boolean);
  return (
    <div class="statusbar" role="status">
      <span class="sb-counts">{counts.join(' · ')}</span>
      <span class="sb-fill" />
      <TotalRate />
      <button
        type="button"
        class={`sb-limiter${limiterOn ? ' on' : ''}`}
        title={translate('Click to turn the speed limiter on or off (right-click for settings)')}
        onClick={() => void A.toggleSpeedLimiter()}
        onContextMenu={(e) => {
          e.preventDefault();
          A.openDialog('options', { tab: 'speed' });
        }}
      >
        <Glyph name="speed" size={12} />
        {limiterOn
          ? translate('Limiter: {n} KB/s', { n: Number(settings?.speedLimit ?? 1024) })
          : translate('Limiter: Off')}
      </button>
      <span class="sb-queues" title={translate('Running queues')}>
        <Icon name="queue" size={14} />
        {said.length ? said.join(' · ') : translate('No queue running')}
      </span>
    </div>
  );
}

import { useRef } from 'preact/hooks';
import { PrefsRow, PrefsSection } from '../../components/controls';
import { Icon } from '../../components/icons';
import { translate } from '../../i18n/i18n';
import { THEMES, themeById } from '../../theme/themes';
import { Select } from '../fields';
import type { EditProps } from '../model';

function ThemeCard({ id, chosen }: { id: string; chosen: boolean }) {
  const drawing = (themeId: string) => {
    const [frame, panel, accent, textColour] = themeById(themeId).swatch;
    return (
      <svg class="opt-theme-drawing" viewBox="0 0 60 40" aria-hidden="true">
        <rect x="0.5" y="0.5" width="59" height="39" rx="4" fill={frame} stroke="var(--border-strong)" />
        <rect x="4" y="8" width="14" height="28" rx="2" fill={panel} opacity="0.6" />
        <rect x="21" y="8" width="35" height="28" rx="2" fill={panel} />
        <rect x="24" y="12" width="22" height="3" rx="1.5" fill={textColour} opacity="0.8" />
        <rect x="24" y="18" width="28" height="3" rx="1.5" fill={accent} />
        <rect x="24" y="24" width="18" height="3" rx="1.5" fill={textColour} opacity="0.5" />
        <circle cx="5" cy="4" r="1.5" fill={accent} />
      </svg>
    );
  };
  return (
    <>
      {id === 'system' ? (
        <span class="opt-theme-pair">
          {drawing('light')}
          {drawing('dark')}
        </span>
      ) : (
        drawing(id)
      )}
      <span class="opt-theme-name">
        {chosen && <Icon name="done" size={14} tint="blue" />}
        {translate(themeById(id).name)}
      </span>
    </>
  );
}

export function AppearancePage({ s, set }: EditProps) {
  const grid = useRef<HTMLDivElement>(null);
  const ids = THEMES.map((t) => t.id);
  const current = Math.max(0, ids.indexOf(s.theme));
  const move = (e: KeyboardEvent) => {
    const step: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 3, ArrowUp: -3 };
    let next: number;
    if (e.key in step) next = Math.min(ids.length - 1, Math.max(0, current + step[e.key]));
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = ids.length - 1;
    else return;
    e.preventDefault();
    set('theme', ids[next]);
    requestAnimationFrame(() => grid.current?.querySelectorAll<HTMLElement>('[role="radio"]')[next]?.focus());
  };
  return (
    <>
      <PrefsSection title={translate('Theme')}>
        <div class="opt-themes" role="radiogroup" aria-label={translate('Theme')} ref={grid} onKeyDown={move}>
          {ids.map((id, i) => (
            <button
              type="button"
              key={id}
              role="radio"
              aria-checked={i === current}
              tabIndex={i === current ? 0 : -1}
              class={`opt-theme${i === current ? ' chosen' : ''}`}
              onClick={() => set('theme', id)}
            >
              <ThemeCard id={id} chosen={i === current} />
            </button>
          ))}
        </div>
      </PrefsSection>
      <PrefsSection title={translate('Toolbar')}>
        <PrefsRow label={translate('Toolbar buttons')}>
          <Select
            label={translate('Toolbar buttons')}
            value={s.toolbarStyle}
            options={[
              ['large', translate('Large icons with labels')],
              ['small', translate('Small icons')],
              ['text', translate('Text only')],
            ]}
            onChange={(v) => set('toolbarStyle', v)}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

import { useState } from 'preact/hooks';
import { PathInput, PrefsRow, PrefsSection } from '../../components/controls';
import { Icon } from '../../components/icons';
import { builtinName } from '../../format/format';
import { translate } from '../../i18n/i18n';
import { ListField, SwitchRow, TextField } from '../fields';
import {
  categoryDetail,
  categoryFolder,
  extensionEntry,
  lowerEntry,
  timeId,
  type Category,
  type EditProps,
} from '../model';

export function SaveToPage({ s, set }: EditProps) {
  const [selected, setSelected] = useState<string | null>(() => s.categories[0]?.id ?? null);
  const index = s.categories.findIndex((c) => c.id === selected);
  const cat = index >= 0 ? s.categories[index] : null;
  const setCat = (change: Partial<Category>) =>
    set(
      'categories',
      s.categories.map((c, i) => (i === index ? { ...c, ...change } : c)),
    );
  const add = () => {
    const name = translate('New category');
    const c: Category = {
      id: timeId('user-'),
      name,
      extensions: [],
      saveDir: categoryFolder(s.defaultSaveDir, name),
      builtin: false,
      sites: [],
    };
    set('categories', [...s.categories, c]);
    setSelected(c.id);
  };
  const remove = () => {
    if (!cat || cat.builtin) return;
    const rest = s.categories.filter((_, i) => i !== index);
    set('categories', rest);
    setSelected((rest[index - 1] ?? rest[0])?.id ?? null);
  };
  const listKeys = (e: KeyboardEvent) => {
    const d = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    if (!d || s.categories.length === 0) return;
    e.preventDefault();
    const next = Math.min(s.categories.length - 1, Math.max(0, index + d));
    setSelected(s.categories[next].id);
  };
  const shownName = (c: Category) => (c.builtin ? builtinName(c.name) : c.name);
  return (
    <>
      <PrefsSection title={translate('Default download folder')}>
        <PrefsRow label={translate('Folder')} stacked>
          <PathInput
            label={translate('Folder')}
            value={s.defaultSaveDir}
            title={translate('Default download folder')}
            onChange={(v) => set('defaultSaveDir', v)}
          />
        </PrefsRow>
        <SwitchRow
          label={translate('Save each category to its own folder')}
          on={s.useCategoryFolders}
          onChange={(v) => set('useCategoryFolders', v)}
        />
      </PrefsSection>
      <PrefsSection title={translate('Categories')}>
        <div class="opt-catlist" role="listbox" aria-label={translate('Categories')} tabIndex={0} onKeyDown={listKeys}>
          {s.categories.map((c) => {
            const detail = categoryDetail(c);
            return (
              <div
                key={c.id}
                role="option"
                aria-selected={c.id === selected}
                class={`opt-cat${c.id === selected ? ' selected' : ''}`}
                title={c.sites.join('\n')}
                onMouseDown={() => setSelected(c.id)}
              >
                <Icon name="folder" size={16} tint="blue" />
                <span class="opt-cat-name">{shownName(c)}</span>
                <span class="opt-cat-detail dim">{detail.translated ? translate(detail.text) : detail.text}</span>
              </div>
            );
          })}
        </div>
        <div class="opt-pad opt-addremove">
          <button
            type="button"
            class="btn small"
            title={translate('Add…')}
            aria-label={translate('Add…')}
            onClick={add}
          >
            +
          </button>
          <button
            type="button"
            class="btn small"
            title={cat?.builtin ? translate('Built-in categories cannot be deleted') : translate('Delete')}
            aria-label={translate('Delete')}
            disabled={!cat || cat.builtin}
            onClick={remove}
          >
            −
          </button>
        </div>
      </PrefsSection>
      {cat && (
        <PrefsSection title={translate('Selected category')}>
          <PrefsRow label={translate('Name')}>
            <TextField
              label={translate('Name')}
              value={shownName(cat)}
              disabled={cat.builtin}
              onChange={(v) => setCat({ name: v })}
            />
          </PrefsRow>
          <PrefsRow label={translate('Extensions')} stacked>
            <ListField
              label={translate('Extensions')}
              rows={2}
              value={cat.extensions}
              entry={extensionEntry}
              onChange={(v) => setCat({ extensions: v })}
            />
          </PrefsRow>
          {cat.id !== 'general' && (
            <PrefsRow
              label={translate('Sites')}
              hint={translate(
                'Empty = any site. Checked against the download, page and referrer address. With no extensions: every file from these sites.',
              )}
              stacked
            >
              <ListField
                label={translate('Sites')}
                rows={1}
                value={cat.sites}
                entry={lowerEntry}
                placeholder="*.example.com, media.example.org"
                onChange={(v) => setCat({ sites: v })}
              />
            </PrefsRow>
          )}
          <PrefsRow label={translate('Folder')} stacked disabled={!s.useCategoryFolders}>
            <PathInput
              label={translate('Folder for {name}', { name: shownName(cat) })}
              value={cat.saveDir}
              disabled={!s.useCategoryFolders}
              title={translate('Folder for {name}', { name: shownName(cat) })}
              onChange={(v) => setCat({ saveDir: v })}
            />
          </PrefsRow>
        </PrefsSection>
      )}
    </>
  );
}

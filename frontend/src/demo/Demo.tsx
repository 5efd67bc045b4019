import { useEffect, useState } from 'preact/hooks';
import {
  Banner,
  Checkbox,
  Group,
  NumberInput,
  PathInput,
  PrefsRow,
  PrefsSection,
  PrefsSwitchRow,
  ProgressBar,
  Radio,
  Row,
  Spinner,
  Tabs,
  inlineMarkup,
} from '../components/controls';
import { BrowserLogo, FileIcon, Glyph, Icon, KIND_ICONS, TOOLBAR_ICONS } from '../components/icons';
import { Menu, openPopupUnder } from '../components/menu';
import type { FileKind } from '../format/filekind';
import { formatDuration, formatShortDateTime, formatSize, formatSpeed } from '../format/format';
import { windowStore } from '../shell/page';
import { THEMES } from '../theme/themes';

// A page of every shared component, drawn only by the test build to look at the themes.
const KINDS: FileKind[] = ['archive', 'document', 'music', 'program', 'video', 'image', 'generic'];

export default function Demo() {
  const [tab, setTab] = useState<'one' | 'two' | 'three'>('one');
  const [check, setCheck] = useState(true);
  const [radio, setRadio] = useState('b');
  const [num, setNum] = useState(8);
  const [path, setPath] = useState('/home/user/Downloads');
  const [on, setOn] = useState(true);
  useEffect(() => {
    windowStore.getState().toast('Download added: ubuntu-24.04.iso', 'info');
    windowStore.getState().toast('Could not open the file: /tmp/x does not exist', 'error');
  }, []);
  return (
    <div class="window demo">
      <div class="demo-toolbar">
        {Object.entries(TOOLBAR_ICONS).map(([k, v]) => (
          <span key={k} class="demo-tool" title={k}>
            <Icon name={v.icon} tint={v.tint} tint2={v.tint2} size={22} />
          </span>
        ))}
        <span class="demo-logos">
          <BrowserLogo browser="chrome" size={24} />
          <BrowserLogo browser="firefox" size={24} />
        </span>
      </div>
      <div class="demo-cols">
        <div class="demo-col">
          <Group title="Files">
            <div class="demo-files">
              {KINDS.map((k) => (
                <span key={k} class="demo-file">
                  <FileIcon kind={k} size={30} />
                  <Icon name={KIND_ICONS[k].icon} tint={KIND_ICONS[k].tint} />
                </span>
              ))}
            </div>
            <div class="demo-glyphs">
              {[
                'folder',
                'all',
                'unfinished',
                'finished',
                'queue',
                'queueRunning',
                'search',
                'speed',
                'chart',
                'globe',
                'lock',
                'warn',
                'info',
                'error',
              ].map((g) => (
                <Glyph key={g} name={g} />
              ))}
            </div>
          </Group>
          <Group title="Progress">
            <ProgressBar value={62.5} label="62.50%" />
            <ProgressBar value={35} state="paused" label="35.00%" />
            <ProgressBar value={80} state="error" label="Error" />
            <ProgressBar value={100} state="done" label="Complete" />
            <ProgressBar value={null} />
            <ProgressBar value={45} slim />
            <div class="dim">
              {formatSize(734003200)} · {formatSpeed(2.4 * 1024 * 1024)} · {formatDuration(3725)} ·{' '}
              {formatShortDateTime(Date.UTC(2026, 11, 17, 9, 30))} <Spinner />
            </div>
          </Group>
          <Banner level="info">{inlineMarkup('Drop a link list here or use `File → Import`.')}</Banner>
          <Banner level="warn">{inlineMarkup('The server does **not** support resuming.')}</Banner>
          <Banner level="error">Jorv is paused: work is in progress</Banner>
        </div>
        <div class="demo-col">
          <Tabs
            tabs={[
              { id: 'one', label: 'General' },
              { id: 'two', label: 'Connection' },
              { id: 'three', label: 'Sounds' },
            ]}
            active={tab}
            onChange={setTab}
          />
          <Group title="Controls">
            <Checkbox label="Start the download at once" checked={check} onChange={setCheck} />
            <Radio label="Ask" value="a" current={radio} onChange={setRadio} name="r" />
            <Radio label="Rename" value="b" current={radio} onChange={setRadio} name="r" />
            <Row label="Connections" hint="1 to 32">
              <NumberInput value={num} min={1} max={32} onChange={setNum} />
            </Row>
            <Row label="Folder">
              <PathInput value={path} onChange={setPath} />
            </Row>
            <div class="buttons">
              <button
                type="button"
                class="btn"
                onClick={(e) =>
                  openPopupUnder(e.currentTarget, [
                    { label: 'Open' },
                    { separator: true },
                    { label: 'Delete', shortcut: 'Del' },
                  ])
                }
              >
                Menu
              </button>
              <button type="button" class="btn" disabled>
                Disabled
              </button>
              <button type="button" class="btn primary">
                Download
              </button>
            </div>
          </Group>
          <PrefsSection title="Appearance" footer="Themes apply to every window.">
            <PrefsSwitchRow label="Keep the computer awake" hint="While downloads run" on={on} onChange={setOn} />
            <PrefsRow label="Theme">
              <select>
                {THEMES.map((t) => (
                  <option key={t.id}>{t.name}</option>
                ))}
              </select>
            </PrefsRow>
          </PrefsSection>
          <Menu
            items={[
              { label: 'Resume', icon: 'play', shortcut: 'Ctrl+R' },
              { label: 'Show finished', checked: true },
              { label: 'Sort by size', checked: true, radio: true },
              { separator: true },
              { label: 'Move to queue', submenu: [{ label: 'Main download queue' }] },
              { label: 'Delete', disabled: true },
            ]}
            onClose={() => {}}
          />
        </div>
      </div>
    </div>
  );
}

// The Site Grabber's four steps: the start page, how far to explore, which files, and the run's files.
import { CheckTable } from '../../components/checktable';
import { Checkbox, Group, NumberInput, ProgressBar, Radio, Row, Spinner } from '../../components/controls';
import { FileIcon } from '../../components/icons';
import { fileKind } from '../../format/filekind';
import { formatSize } from '../../format/format';
import { translate } from '../../i18n/i18n';
import type { FoundFile, GrabberState } from '../../shell/contract.gen';
import { PRESETS, type GrabberFields } from './grabber';

interface StepProps {
  f: GrabberFields;
  set: (patch: Partial<GrabberFields>) => void;
}

const text = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLTextAreaElement).value;

export function StartStep({
  f,
  set,
  addressOk,
  open,
  save,
}: StepProps & { addressOk: boolean; open: () => void; save: () => void }) {
  return (
    <>
      <p class="dim">{translate('Visits a web site, follows its links and collects the files you choose.')}</p>
      <Row label={translate('Start page:')}>
        <input
          type="text"
          class="gr-wide"
          data-autofocus
          value={f.startUrl}
          placeholder="https://www.example.com/gallery/"
          spellcheck={false}
          onInput={(e) => set({ startUrl: text(e) })}
        />
      </Row>
      <Row label="">
        <Checkbox
          label={translate('The site needs a login')}
          checked={f.needsLogin}
          onChange={(needsLogin) => set({ needsLogin })}
        />
      </Row>
      {f.needsLogin && (
        <Row label={translate('Login:')}>
          <input
            type="text"
            name="jorv-grabber-user"
            autocomplete="off"
            spellcheck={false}
            placeholder={translate('user name')}
            aria-label={translate('user name')}
            value={f.user}
            onInput={(e) => set({ user: text(e) })}
          />
          <input
            type="password"
            name="jorv-grabber-secret"
            autocomplete="new-password"
            data-lpignore="true"
            placeholder={translate('password')}
            aria-label={translate('password')}
            value={f.password}
            onInput={(e) => set({ password: text(e) })}
          />
        </Row>
      )}
      <Row label={translate('Cookies:')}>
        <textarea
          class="gr-wide"
          rows={2}
          spellcheck={false}
          aria-label={translate('Cookies:')}
          value={f.cookies}
          onInput={(e) => set({ cookies: text(e) })}
        />
      </Row>
      <Row label="">
        <span class="row-hint">
          {translate('Optional. A Cookie header (name=value; name2=value2) copied from a signed-in browser.')}
        </span>
      </Row>
      <Row label={translate('Project:')} hint={translate('All wizard settings as a .jorvgrab file')}>
        <button type="button" class="btn" onClick={open}>
          {translate('Open…')}
        </button>
        <button type="button" class="btn" disabled={!addressOk} onClick={save}>
          {translate('Save…')}
        </button>
      </Row>
    </>
  );
}

export function ExploreStep({ f, set }: StepProps) {
  return (
    <>
      <Group title={translate('How far to go')}>
        <Row label={translate('Link depth:')} hint={translate('0 = start page only')}>
          <NumberInput value={f.depth} min={0} max={20} onChange={(depth) => set({ depth })} />
        </Row>
        <Row label="">
          <Checkbox
            label={translate("Stay on the start page's site")}
            checked={f.sameSiteOnly}
            onChange={(sameSiteOnly) => set({ sameSiteOnly })}
          />
        </Row>
        <Row label={translate('Other sites depth:')}>
          <NumberInput
            value={f.otherSitesDepth}
            min={0}
            max={5}
            disabled={f.sameSiteOnly}
            onChange={(otherSitesDepth) => set({ otherSitesDepth })}
          />
        </Row>
        <Row label={translate('Max. pages:')}>
          <NumberInput value={f.maxPages} min={1} max={100000} width={90} onChange={(maxPages) => set({ maxPages })} />
        </Row>
        <Row label={translate('Pages at once:')}>
          <NumberInput value={f.concurrency} min={1} max={16} onChange={(concurrency) => set({ concurrency })} />
        </Row>
      </Group>
      <Group title={translate('Only explore addresses matching')}>
        <textarea
          class="gr-wide"
          rows={4}
          spellcheck={false}
          placeholder={translate('(everything)')}
          aria-label={translate('Only explore addresses matching')}
          value={f.include}
          onInput={(e) => set({ include: text(e) })}
        />
      </Group>
      <Group title={translate('Never explore addresses matching')}>
        <textarea
          class="gr-wide"
          rows={4}
          spellcheck={false}
          aria-label={translate('Never explore addresses matching')}
          value={f.exclude}
          onInput={(e) => set({ exclude: text(e) })}
        />
        <span class="row-hint">{translate('One pattern per line, * matches anything.')}</span>
      </Group>
    </>
  );
}

export function FilesStep({ f, set }: StepProps) {
  return (
    <>
      <Group title={translate('Collect these files')}>
        <div class="gr-presets" role="radiogroup" aria-label={translate('Collect these files')}>
          {PRESETS.map((p) => (
            <div key={p.key} class="gr-preset">
              <Radio
                name="grabber-preset"
                label={translate(p.label)}
                value={p.key}
                current={f.preset}
                onChange={(preset) => set({ preset })}
              />
              {p.key === f.preset && p.key !== 'all' && p.key !== 'custom' && (
                <span class="dim gr-exts">{p.extensions.join(' ')}</span>
              )}
            </div>
          ))}
          <input
            type="text"
            class="gr-custom"
            placeholder="jpg png pdf"
            aria-label={translate('Custom extensions:')}
            disabled={f.preset !== 'custom'}
            value={f.custom}
            onInput={(e) => set({ custom: text(e) })}
          />
        </div>
      </Group>
      <Group title={translate('File size')}>
        <Row label={translate('At least:')}>
          <NumberInput value={f.minKb} min={0} max={100_000_000} width={110} onChange={(minKb) => set({ minKb })} />
          <span>{translate(' KB')}</span>
        </Row>
        <Row label={translate('At most:')}>
          <NumberInput value={f.maxKb} min={0} max={100_000_000} width={110} onChange={(maxKb) => set({ maxKb })} />
          <span>{translate(' KB')}</span>
        </Row>
        <span class="row-hint">
          {translate('0 = no limit. Sizes are checked with a quick request before a file is listed.')}
        </span>
      </Group>
    </>
  );
}

export function GrabStep(props: {
  run: GrabberState | null;
  busy: boolean;
  files: FoundFile[];
  unticked: ReadonlySet<string>;
  toggle: (url: string) => void;
  tickAll: (on: boolean) => void;
}) {
  const { run, busy, files, unticked } = props;
  const errors = run?.errors ?? 0;
  const counters: [string, number, boolean][] = [
    [translate('Pages explored'), run?.pagesExplored ?? 0, false],
    [translate('Waiting'), run?.pagesQueued ?? 0, false],
    [translate('Files found'), files.length, false],
    [translate('Errors'), errors, errors > 0],
  ];
  const ticked = new Set(files.filter((x) => !unticked.has(x.url)).map((x) => x.url));
  return (
    <>
      <div class="gr-counters">
        {counters.map(([label, n, bad]) => (
          <div key={label} class={`gr-counter${bad ? ' err' : ''}`}>
            <span class="gr-count">{n}</span>
            <span class="dim">{label}</span>
          </div>
        ))}
      </div>
      {busy ? (
        <div class="gr-status">
          <Spinner size={14} />
          <span class="gr-current" title={run?.currentUrl ?? undefined}>
            {run?.currentUrl ?? translate('Starting…')}
          </span>
          <ProgressBar value={null} slim />
        </div>
      ) : (
        <div class="gr-status">{translate('Finished.')}</div>
      )}
      {run?.filesLimited && (
        <p class="warn">{translate('The list is full: files found after the first 100,000 were left out.')}</p>
      )}
      {!busy && run?.done && files.length === 0 && (
        <p class="warn">{translate('No matching files were found. Try a larger depth or another file type.')}</p>
      )}
      <div class="gr-table-wrap">
        <CheckTable
          class="gr-table"
          columns={[
            { label: translate('File name'), width: '34%' },
            { label: translate('Size'), width: '90px' },
            { label: translate('Found on') },
          ]}
          rows={files}
          keyOf={(x) => x.url}
          ticked={ticked}
          onToggle={props.toggle}
          onTickAll={props.tickAll}
          allLabel={translate('All')}
          labelOf={(x) => x.fileName}
          titleOf={(x) => x.url}
          cells={(x) => (
            <>
              <td class="gr-name">
                <FileIcon kind={fileKind(x.fileName)} size={16} />
                <span>{x.fileName}</span>
              </td>
              <td>{formatSize(x.size ?? null)}</td>
              <td class="dim">{x.pageUrl}</td>
            </>
          )}
        />
      </div>
    </>
  );
}

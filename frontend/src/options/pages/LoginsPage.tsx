import { Fragment } from 'preact';
import { PrefsSection } from '../../components/controls';
import { translate } from '../../i18n/i18n';
import { TextField } from '../fields';
import { timeId, type EditProps } from '../model';

export function LoginsPage({ s, set }: EditProps) {
  const logins = s.siteLogins;
  const change = (i: number, c: Partial<(typeof logins)[number]>) =>
    set(
      'siteLogins',
      logins.map((l, j) => (j === i ? { ...l, ...c } : l)),
    );
  return (
    <PrefsSection
      title={translate('Saved logins')}
      footer={
        <>
          {translate('Jorv sends these logins to matching addresses that ask for a user name and password.')}{' '}
          {translate('Patterns match the full address, e.g. ')}
          <code>*.example.com/members/*</code>.
        </>
      }
    >
      <div class="opt-pad">
        {logins.length === 0 ? (
          <p class="dim opt-none">{translate('No saved logins.')}</p>
        ) : (
          <div class="opt-logins-grid">
            <span class="opt-head">{translate('Address pattern')}</span>
            <span class="opt-head">{translate('User')}</span>
            <span class="opt-head">{translate('Password')}</span>
            <span />
            {logins.map((l, i) => (
              <Fragment key={l.id}>
                <TextField
                  label={translate('Address pattern')}
                  value={l.pattern}
                  onChange={(v) => change(i, { pattern: v })}
                />
                <TextField label={translate('User')} value={l.user} onChange={(v) => change(i, { user: v })} />
                <TextField
                  password
                  label={translate('Password')}
                  placeholder={translate('(unchanged)')}
                  value={l.password}
                  onChange={(v) => change(i, { password: v })}
                />
                <button
                  type="button"
                  class="btn small"
                  title={translate('Remove')}
                  aria-label={translate('Remove')}
                  onClick={() =>
                    set(
                      'siteLogins',
                      logins.filter((_, j) => j !== i),
                    )
                  }
                >
                  −
                </button>
              </Fragment>
            ))}
          </div>
        )}
        <div class="opt-addremove">
          <button
            type="button"
            class="btn small"
            title={translate('Add login')}
            aria-label={translate('Add login')}
            onClick={() =>
              set('siteLogins', [...logins, { id: timeId('l'), pattern: '*.example.com/*', user: '', password: '' }])
            }
          >
            +
          </button>
        </div>
      </div>
    </PrefsSection>
  );
}

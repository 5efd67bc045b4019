import { describe, expect, it } from 'vitest';
import { activateLanguage, configureI18n, loadLanguage } from '../src/i18n/i18n';
import { CommandFailure, readFailure } from '../src/shell/bridge';
import { errorText, refusalKind } from '../src/shell/commands';

const english = 'Jorv is paused: work is in progress';

describe('refusals by kind', () => {
  it('tells a refusal by its kind whatever its words, and no failure by its words alone', () => {
    expect(refusalKind(new CommandFailure('servicePaused', 'Jorv est en pause'))).toBe('servicePaused');
    expect(refusalKind(readFailure({ kind: 'servicePaused', message: '' }))).toBe('servicePaused');
    const others: unknown[] = [
      english,
      'no such download',
      new Error(english),
      { kind: 'noSuchKind', message: english },
      { kind: 'toString', message: english },
      { message: english },
      undefined,
    ];
    for (const other of others) expect(refusalKind(other)).toBeUndefined();
  });

  it("shows a refusal in the user's language whatever text came with it, any other failure as it came", async () => {
    configureI18n({ loader: async () => ({ [english]: 'Jorv pausiert' }) });
    await loadLanguage('de');
    activateLanguage('de');
    expect(errorText(new CommandFailure('servicePaused', 'Le service est en pause'))).toBe('Jorv pausiert');
    expect(errorText(english)).toBe(english);
    expect(errorText('no such download')).toBe('no such download');
    expect(String(new CommandFailure('servicePaused', 'the words'))).toBe('the words');
  });
});

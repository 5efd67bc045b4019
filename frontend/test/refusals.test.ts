import { describe, expect, it } from 'vitest';
import { activateLanguage, configureI18n, loadLanguage } from '../src/i18n/i18n';
import { errorText, refusalKind } from '../src/shell/commands';
import { refusalTexts } from '../src/shell/contract.gen';

describe('refusals by kind', () => {
  it('tells each kind the program refuses with, and nothing else', () => {
    for (const [kind, text] of Object.entries(refusalTexts)) expect(refusalKind(text)).toBe(kind);
    const others: unknown[] = [
      'no such download',
      refusalTexts.servicePaused.toUpperCase(),
      `${refusalTexts.servicePaused} `,
      new Error(refusalTexts.servicePaused),
      undefined,
    ];
    for (const other of others) expect(refusalKind(other)).toBeUndefined();
  });

  it("shows a refusal in the user's language and any other failure as it came", async () => {
    configureI18n({ loader: async () => ({ 'Jorv is paused: work is in progress': 'Jorv pausiert' }) });
    await loadLanguage('de');
    activateLanguage('de');
    expect(errorText(refusalTexts.servicePaused)).toBe('Jorv pausiert');
    expect(errorText('no such download')).toBe('no such download');
  });
});

import type { BrowserStatus, IntegrationStatus } from '../shell/contract.gen';
import { translate } from '../i18n/i18n';

// The rules behind the prompts the main window shows by itself.

export const WEEK_MS = 604_800_000;
export const SNOOZE_MS = 259_200_000;

/** Whether the feedback prompt shows, and the value to store instead when the saved time lies ahead. */
export function feedbackRule(value: unknown, now: number): { show: boolean; store?: number } {
  if (value === 'never') return { show: false };
  if (typeof value !== 'number' || !Number.isFinite(value)) return { show: true };
  if (value > now) return { show: false, store: now };
  return { show: now - value >= WEEK_MS };
}

/** What the extension prompt reads of integration_status's answer. */
export type IntegrationReport = Pick<IntegrationStatus, 'extensionFound'> & {
  browsers: Pick<BrowserStatus, 'id' | 'detected'>[];
};

/** The stores the extension prompt offers, or null when it should not open. */
export function extensionTargets(
  report: IntegrationReport | null | undefined,
): { chrome: boolean; firefox: boolean } | null {
  if (!report || report.extensionFound) return null;
  const browsers = Array.isArray(report.browsers) ? report.browsers : [];
  const chrome = browsers.some((b) => b.detected && b.id !== 'firefox');
  const firefox = browsers.some((b) => b.detected && b.id === 'firefox');
  return chrome || firefox ? { chrome, firefox } : null;
}

export function snoozed(value: unknown, now: number): boolean {
  return typeof value === 'number' && Number.isFinite(value) && value > now;
}

/** The operating system's name in the prompts' texts. */
export function osName(platform: string): string {
  return platform === 'macos' ? 'macOS' : 'Linux';
}

const COUNTDOWN_TEXT: Record<string, [string, string]> = {
  exit: ['Jorv will quit in {n} second.', 'Jorv will quit in {n} seconds.'],
  shutdown: ['The computer will shut down in {n} second.', 'The computer will shut down in {n} seconds.'],
  sleep: ['The computer will go to sleep in {n} second.', 'The computer will go to sleep in {n} seconds.'],
  hibernate: ['The computer will hibernate in {n} second.', 'The computer will hibernate in {n} seconds.'],
};
// The extraction script sees the texts through these calls.
void [
  () => translate('Jorv will quit in {n} second.'),
  () => translate('Jorv will quit in {n} seconds.'),
  () => translate('The computer will shut down in {n} second.'),
  () => translate('The computer will shut down in {n} seconds.'),
  () => translate('The computer will go to sleep in {n} second.'),
  () => translate('The computer will go to sleep in {n} seconds.'),
  () => translate('The computer will hibernate in {n} second.'),
  () => translate('The computer will hibernate in {n} seconds.'),
];

/** The countdown's sentence with a NUL where the bold number goes. */
export function countdownText(action: string, seconds: number, platformName: string): string {
  const key = action === 'hibernate' && platformName === 'macos' ? 'sleep' : action;
  const pair = COUNTDOWN_TEXT[key] ?? COUNTDOWN_TEXT.exit;
  return translate(pair[seconds === 1 ? 0 : 1], { n: '\u0000' });
}

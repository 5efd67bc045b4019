import { invoke } from './bridge';

let asked: Promise<boolean> | null = null;

/**
 * Whether this run can send a usage report at all, as the program decides it. No answer counts as no: the page
 * must never tell of a report that is not sent.
 */
export function sendsStats(): Promise<boolean> {
  asked ??= invoke('app_info').then(
    (info) => info?.sendsStats === true,
    () => {
      asked = null;
      return false;
    },
  );
  return asked;
}

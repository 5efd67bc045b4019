import { bootInfo, emitPageEvent } from './bridge';

const MAX_REPORTS = 10;

export interface CspViolation {
  effectiveDirective: string;
  blockedURI: string;
  sourceFile?: string | null;
  lineNumber?: number;
}

/** Sends at most ten content-security-policy reports per page. */
export function createCspReporter(send: (payload: Record<string, string>) => Promise<void>, label: () => string) {
  let sent = 0;
  return (e: CspViolation) => {
    if (sent >= MAX_REPORTS) return;
    sent++;
    send({
      label: label(),
      directive: e.effectiveDirective,
      blocked: e.blockedURI,
      source: e.sourceFile ? `${e.sourceFile}:${e.lineNumber ?? 0}` : '',
    }).catch(() => {});
  };
}

export function installPageReports() {
  window.addEventListener('unhandledrejection', (e) => console.error('unhandled rejection', e.reason));
  const report = createCspReporter(
    (payload) => emitPageEvent('jorv-csp-violation', payload),
    () => bootInfo().label,
  );
  document.addEventListener('securitypolicyviolation', (e) => report(e));
}

let readySent = false;
const onReady: (() => void)[] = [];
/** "jorv-ready" goes out once per page. */
export function sendReady(ms: number) {
  if (readySent || !window.__JORV__) return;
  readySent = true;
  for (const f of onReady.splice(0)) f();
  emitPageEvent('jorv-ready', { label: bootInfo().label, ms }).catch(() => {});
}

/** Resolves once "jorv-ready" has gone out, or after `atMostMs` without it. */
export function afterReady(atMostMs: number): Promise<void> {
  if (readySent) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, atMostMs);
    onReady.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

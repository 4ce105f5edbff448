// The one update check of the window: callers that ask while a check is in
// flight share its request (a forced check always sends its own), a build
// without an update address sends none, every reply is handed to all
// subscribers, and the time of the last check is kept in memory for the
// focus rule of the header's indicator.
import { failureText, invoke, type UpdateInfo, type UpdateProgress } from "../bridge/invoke";

// off: this build has no update address, so nothing was asked.
export type CheckResult = { info: UpdateInfo | null; error: string | null; off?: boolean };

let inFlight: Promise<UpdateInfo | null> | null = null;
let configured: Promise<boolean> | null = null;
let lastStarted: number | null = null;
let latest: CheckResult | null = null;
const subscribers = new Set<(r: CheckResult) => void>();

function publish(r: CheckResult) {
  latest = r;
  for (const s of subscribers) s(r);
}

export function checkForUpdate(force = false): Promise<UpdateInfo | null> {
  if (inFlight && !force) return inFlight;
  lastStarted = Date.now();
  // Asked once per page: a build without an update address never checks
  // (an answer that does not come counts as configured).
  configured ??= invoke("update_configured").then((on) => on !== false, () => true);
  const call: Promise<UpdateInfo | null> = configured.then(async (on) => {
    if (!on) {
      publish({ info: null, error: null, off: true });
      return null;
    }
    const info = await invoke("update_check");
    publish({ info, error: null });
    return info;
  }).catch((e: unknown) => {
    publish({ info: latest?.info ?? null, error: failureText(e) });
    throw e;
  });
  inFlight = call;
  const clear = () => {
    if (inFlight === call) inFlight = null;
  };
  call.then(clear, clear);
  return call;
}

// Milliseconds since the last check began; Infinity before the first one.
export function sinceLastCheck(): number {
  return lastStarted === null ? Infinity : Date.now() - lastStarted;
}

export function latestCheck(): CheckResult | null {
  return latest;
}

export function onCheckResult(s: (r: CheckResult) => void): () => void {
  subscribers.add(s);
  return () => subscribers.delete(s);
}

// Forgets everything; for tests only.
export function resetUpdateCheck(): void {
  inFlight = null;
  configured = null;
  lastStarted = null;
  latest = null;
  subscribers.clear();
}

const MB = 1048576;

// The figures of one progress event: the downloaded and total megabytes
// with one decimal, and the share in percent when the total is known.
export function progressFigures(p: UpdateProgress): { size: string; percent: string | null } {
  const mb = (n: number) => `${(n / MB).toFixed(1)} MB`;
  const known = p.total !== null && p.total !== undefined && p.total > 0;
  return {
    size: known ? `${mb(p.downloaded)} / ${mb(p.total!)}` : mb(p.downloaded),
    percent: known ? `${Math.min(100, (p.downloaded / p.total!) * 100).toFixed(0)}%` : null,
  };
}

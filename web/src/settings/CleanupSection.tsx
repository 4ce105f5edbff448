// Clean-up of stale work folders and debug files, with what it removed.
import { useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { fmt, T } from "../text/texts";

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function CleanupSection() {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status>(null);

  const run = async () => {
    setBusy(true);
    try {
      const r = await invoke("cleanup_cache");
      setStatus({ ok: true, text: fmt(T.cleanupDone, r.dirsRemoved, r.filesRemoved, sizeText(r.bytesFreed)) });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="vx-card" data-section="cleanup">
      <h2>{T.cleanupSection}</h2>
      <button type="button" data-action="cleanup" disabled={busy} onClick={() => void run()}>
        {T.cleanupRun}
      </button>
      <StatusLine status={status} />
    </section>
  );
}

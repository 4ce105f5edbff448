// An offered release and its install: the new and the running version, the
// notes, the install button, the download figures of "update://progress"
// and the text of a refused install. The header's panel and the settings
// page both show it.
import { useState } from "react";
import { failureText, invoke, type UpdateInfo, type UpdateProgress } from "../bridge/invoke";
import { useEvent } from "../bridge/useEvent";
import { StatusLine, type Status } from "../layout/StatusLine";
import { T } from "../text/texts";
import { progressFigures } from "./updateCheck";

export function ProgressLine({ progress }: { progress: UpdateProgress | null }) {
  if (!progress) return null;
  const f = progressFigures(progress);
  return (
    <p className="vx-line" data-field="progress">
      <span data-field="size">{f.size}</span>
      {f.percent && (
        <span data-field="percent" className="vx-percent">
          {f.percent}
        </span>
      )}
    </p>
  );
}

export function useUpdateProgress(): UpdateProgress | null {
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  useEvent<UpdateProgress>("update://progress", setProgress);
  return progress;
}

export function UpdateOffer({ info }: { info: UpdateInfo }) {
  const progress = useUpdateProgress();
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status>(null);

  // On success the program restarts, so the call only ever comes back refused.
  const install = async () => {
    setBusy(true);
    setStatus(null);
    try {
      await invoke("update_install");
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="vx-update-offer" data-field="offer">
      <p className="vx-line" data-field="new-version">
        {T.updateNewVersion}
        {info.version}
      </p>
      <p className="vx-line" data-field="current-version">
        {T.currentVersionPrefix}
        {info.currentVersion}
      </p>
      {info.notes && (
        <p className="vx-notes" data-field="notes">
          {info.notes}
        </p>
      )}
      <button type="button" data-action="install" disabled={busy} onClick={() => void install()}>
        {busy ? T.updateInstalling : T.updateInstall}
      </button>
      <ProgressLine progress={progress} />
      <StatusLine status={status} field="install-status" />
    </div>
  );
}

// Software update: the running version, one check when the page opens and
// a forced one on demand (sharing the header's check), and the offered
// release with its install; a build without an update address says so.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/invoke";
import { StatusLine } from "../layout/StatusLine";
import { T } from "../text/texts";
import { checkForUpdate, latestCheck, onCheckResult, type CheckResult } from "../update/updateCheck";
import { UpdateOffer } from "../update/UpdateOffer";

export function UpdateSection() {
  const [version, setVersion] = useState<string | null>(null);
  const [result, setResult] = useState<CheckResult | null>(() => latestCheck());
  // The page checks as it opens, so it is checking from its first frame on.
  const [checking, setChecking] = useState(true);

  const check = (force: boolean) => {
    setChecking(true);
    checkForUpdate(force)
      .catch(() => {})
      .finally(() => setChecking(false));
  };

  useEffect(() => {
    invoke("plugin:app|version").then(setVersion, () => setVersion(null));
    const stop = onCheckResult(setResult);
    check(false);
    return stop;
  }, []);

  return (
    <section className="vx-card" data-section="update">
      <h2>{T.updateSection}</h2>
      <p className="vx-line" data-field="version">
        {T.currentVersionPrefix}
        {version ?? T.dataHomeUnknown}
      </p>
      <div className="vx-row">
        <button type="button" data-action="update-check" disabled={checking || !!result?.off} onClick={() => check(true)}>
          {checking ? T.updateChecking : T.updateCheck}
        </button>
      </div>
      {result?.error && <StatusLine status={{ ok: false, text: result.error }} field="check-status" />}
      {result?.off && <p className="vx-line" data-field="check-status">{T.updateNotConfigured}</p>}
      {result && !result.off && !result.error && !result.info && (
        <p className="vx-line" data-field="check-status">
          {T.updateUpToDate}
        </p>
      )}
      {result?.info && <UpdateOffer info={result.info} />}
    </section>
  );
}

// The header's update indicator: checks once on mount, every 180 s while
// mounted and when the window regains focus more than 60 s after the last
// check; shows nothing without an offered release, otherwise a badge with
// its tooltip that opens the release panel.
import { useEffect, useState } from "react";
import type { UpdateInfo } from "../bridge/invoke";
import { fmt, T } from "../text/texts";
import { checkForUpdate, latestCheck, onCheckResult, sinceLastCheck } from "./updateCheck";
import { UpdateOffer } from "./UpdateOffer";
import "./update.css";

export const CHECK_EVERY_MS = 180_000;
export const FOCUS_AFTER_MS = 60_000;

export function UpdateIndicator() {
  const [info, setInfo] = useState<UpdateInfo | null>(() => latestCheck()?.info ?? null);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    // A failed check leaves the last answer in place; the settings page shows the failure.
    const stop = onCheckResult((r) => {
      if (!r.error) setInfo(r.info);
    });
    const check = () => void checkForUpdate().catch(() => {});
    check();
    const timer = window.setInterval(check, CHECK_EVERY_MS);
    const onFocus = () => {
      if (sinceLastCheck() > FOCUS_AFTER_MS) check();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      stop();
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, []);

  if (!info) return null;
  return (
    <div className="vx-update-indicator" data-field="update-indicator">
      <button
        type="button"
        className="vx-update-badge"
        data-action="update-open"
        title={fmt(T.updateTooltip, info.version)}
        onClick={() => setOpen((o) => !o)}
      >
        {T.updateBadge}
      </button>
      {open && (
        <div className="vx-update-panel" data-field="update-panel">
          <UpdateOffer info={info} />
        </div>
      )}
    </div>
  );
}

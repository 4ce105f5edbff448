// The cover over the whole window while the program installs a pending
// update at close ("update://closing", with the download figures), and the
// failure note with its message when that install fails and the program
// exits anyway ("update://closing-failed").
import { useState } from "react";
import { useEvent } from "../bridge/useEvent";
import { T } from "../text/texts";
import { ProgressLine, useUpdateProgress } from "./UpdateOffer";

type Cover = { failed: false } | { failed: true; message: string };

export function ClosingCover() {
  const [cover, setCover] = useState<Cover | null>(null);
  const progress = useUpdateProgress();
  useEvent("update://closing", () => setCover({ failed: false }));
  useEvent<unknown>("update://closing-failed", (m) =>
    setCover({ failed: true, message: typeof m === "string" ? m : JSON.stringify(m) }),
  );
  if (!cover) return null;
  return (
    <div className="vx-closing-cover" data-field="closing-cover" role="alertdialog">
      {cover.failed ? (
        <>
          <p className="vx-line" data-field="closing-text">
            {T.updateClosingFailed}
          </p>
          <p className="vx-status vx-error" data-field="closing-message">
            {cover.message}
          </p>
        </>
      ) : (
        <>
          <p className="vx-line" data-field="closing-text">
            {T.updateClosing}
          </p>
          <ProgressLine progress={progress} />
        </>
      )}
    </div>
  );
}

// The workspace folder (the root of the asset library): shows the folder in
// use and stores the one chosen in the folder picker.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { T } from "../text/texts";

export function WorkspaceSection() {
  const [path, setPath] = useState<string | null>(null);
  const [status, setStatus] = useState<Status>(null);

  const load = useCallback(async () => {
    try {
      setPath(await invoke("get_workspace_path"));
    } catch (e) {
      setPath(null);
      setStatus({ ok: false, text: failureText(e) });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const pick = async () => {
    try {
      const chosen = await invoke("plugin:dialog|open", {
        options: { directory: true, multiple: false, title: T.workspacePickTitle },
      });
      const folder = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof folder !== "string") return;
      await invoke("set_workspace_path", { path: folder });
      setStatus({ ok: true, text: T.workspaceSaved });
      await load();
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  };

  return (
    <section className="vx-card" data-section="workspace">
      <h2>{T.workspaceSection}</h2>
      <p className="vx-line" data-field="workspace-path">
        {T.workspaceCurrent}
        <span className="vx-path">{path ?? T.dataHomeUnknown}</span>
      </p>
      <div className="vx-row">
        <button type="button" data-action="workspace-pick" onClick={() => void pick()}>
          {T.workspacePick}
        </button>
      </div>
      <StatusLine status={status} />
    </section>
  );
}

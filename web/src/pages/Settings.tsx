// The settings page: the data home (where models and outputs live; a change
// takes effect at the next start), then the sections of web/src/settings/:
// workspace, chat-completions service, MCP, FFmpeg, software update, clean-up.
import { useCallback, useEffect, useState } from "react";
import { hasBridge } from "../bridge/bridge";
import { failureText, invoke, type DataHomeInfo } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { CleanupSection } from "../settings/CleanupSection";
import { FfmpegSection } from "../settings/FfmpegSection";
import { LlmSection } from "../settings/LlmSection";
import { McpSection } from "../settings/McpSection";
import { UpdateSection } from "../settings/UpdateSection";
import { WorkspaceSection } from "../settings/WorkspaceSection";
import { T } from "../text/texts";
import "../settings/settings.css";

function DataHomeSection() {
  const [info, setInfo] = useState<DataHomeInfo | null>(null);
  const [input, setInput] = useState("");
  const [status, setStatus] = useState<Status>(null);
  const [busy, setBusy] = useState(false);

  // fillInput is false after a save: the box keeps the folder just stored
  // rather than going back to the folder still in effect until the restart,
  // so a second press of save cannot store the old folder by accident.
  const load = useCallback(async (fillInput: boolean) => {
    try {
      const i = await invoke("data_home_info");
      setInfo(i);
      if (fillInput) setInput(i.custom ? i.home : "");
    } catch {
      setInfo(null);
    }
  }, []);

  useEffect(() => {
    void load(true);
  }, [load]);

  const pick = async () => {
    try {
      const chosen = await invoke("plugin:dialog|open", {
        options: { directory: true, multiple: false, title: T.dataHomePickTitle },
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path === "string") setInput(path);
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  };

  const save = async () => {
    const path = input.trim();
    setBusy(true);
    try {
      await invoke("set_data_home", { path });
      setInput(path);
      setStatus({ ok: true, text: path ? T.dataHomeSaved : T.dataHomeReset });
      await load(false);
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="vx-card" data-section="data-home">
      <h2>{T.dataHomeSection}</h2>
      <p className="vx-line" data-field="current">
        {T.dataHomeCurrent}
        <span className="vx-path">{info ? info.home : T.dataHomeUnknown}</span>
      </p>
      {info && (
        <p className="vx-line" data-field="default">
          {T.dataHomeDefault}
          <span className="vx-path">{info.default_home}</span>
        </p>
      )}
      <div className="vx-row">
        <input
          className="vx-input"
          data-field="input"
          value={input}
          placeholder={T.dataHomePlaceholder}
          onChange={(e) => setInput(e.target.value)}
        />
        <button type="button" data-action="pick" onClick={() => void pick()}>
          {T.dataHomePick}
        </button>
        <button type="button" data-action="save" disabled={busy} onClick={() => void save()}>
          {T.dataHomeSave}
        </button>
      </div>
      <p className="vx-note">{T.dataHomeRestartNote}</p>
      <StatusLine status={status} />
    </section>
  );
}

export function Settings() {
  return (
    <section className="vx-page" data-page="settings">
      <h1>{T.settingsTitle}</h1>
      {!hasBridge() && <p className="vx-status vx-error">{T.bridgeMissing}</p>}
      <DataHomeSection />
      <WorkspaceSection />
      <LlmSection />
      <McpSection />
      <FfmpegSection />
      <UpdateSection />
      <CleanupSection />
    </section>
  );
}

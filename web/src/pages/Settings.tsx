// The settings page: the data home (where models and outputs live; a change
// takes effect at the next start) and the software-update section with the
// running version. Later work adds the other settings sections here.
import { useCallback, useEffect, useState } from "react";
import { hasBridge } from "../bridge/bridge";
import { failureText, invoke, type DataHomeInfo } from "../bridge/invoke";
import { T } from "../text/texts";

type Status = { ok: boolean; text: string } | null;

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
      {info && !info.custom && (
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
      {status && (
        <p className={status.ok ? "vx-status vx-ok" : "vx-status vx-error"} data-field="status">
          {status.text}
        </p>
      )}
    </section>
  );
}

function UpdateSection() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke("plugin:app|version").then(setVersion, () => setVersion(null));
  }, []);
  return (
    <section className="vx-card" data-section="update">
      <h2>{T.updateSection}</h2>
      <p className="vx-line" data-field="version">
        {T.currentVersionPrefix}
        {version ?? T.dataHomeUnknown}
      </p>
    </section>
  );
}

export function Settings() {
  return (
    <section className="vx-page" data-page="settings">
      <h1>{T.settingsTitle}</h1>
      {!hasBridge() && <p className="vx-status vx-error">{T.bridgeMissing}</p>}
      <DataHomeSection />
      <UpdateSection />
    </section>
  );
}

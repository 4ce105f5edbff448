// The chat-completions service: key, model and address. A change of any
// one field sends all three, so the other two are stored again as they are.
import { useEffect, useRef, useState } from "react";
import { failureText, invoke, type AppSettings } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { T } from "../text/texts";

const FIELDS: { key: keyof AppSettings; label: string; type: string }[] = [
  { key: "llm_api_key", label: T.llmApiKey, type: "password" },
  { key: "llm_model", label: T.llmModel, type: "text" },
  { key: "llm_base_url", label: T.llmBaseUrl, type: "text" },
];

export function LlmSection() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [stored, setStored] = useState<AppSettings | null>(null);
  const [status, setStatus] = useState<Status>(null);

  useEffect(() => {
    invoke("get_settings").then(
      (s) => {
        setSettings(s);
        setStored(s);
      },
      (e) => setStatus({ ok: false, text: failureText(e) }),
    );
  }, []);

  // Written when a field loses focus with a changed value. One write at a
  // time, in the order the fields were left: two in flight could land out of
  // order and store the older values last.
  const writes = useRef<Promise<void>>(Promise.resolve());
  const save = () => {
    if (!settings || JSON.stringify(settings) === JSON.stringify(stored)) return;
    const sent = { ...settings };
    writes.current = writes.current.then(async () => {
      try {
        await invoke("update_settings", { settings: sent });
        setStored(sent);
        setStatus({ ok: true, text: T.llmSaved });
      } catch (e) {
        setStatus({ ok: false, text: failureText(e) });
      }
    });
  };

  return (
    <section className="vx-card" data-section="llm">
      <h2>{T.llmSection}</h2>
      {FIELDS.map((f) => (
        <label className="vx-field" key={f.key}>
          <span>{f.label}</span>
          <input
            className="vx-input"
            data-field={f.key}
            type={f.type}
            autoComplete="off"
            disabled={!settings}
            value={settings?.[f.key] ?? ""}
            onChange={(e) => settings && setSettings({ ...settings, [f.key]: e.target.value })}
            onBlur={() => void save()}
          />
        </label>
      ))}
      <StatusLine status={status} />
    </section>
  );
}

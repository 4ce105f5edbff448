// App mode's side list of generators: publish the current document under a
// name, and per generator overwrite it with the current document, rename or
// delete it (overwrite and delete asked first). The list is read again after
// every change; failures show under the name box.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { FlowDoc } from "../../bridge/flowRecords";
import { shownTime } from "./generators";
import { type GeneratorRecord } from "../../bridge/records";
import "./appmode.css";

type Status = { ok: boolean; text: string } | null;

interface RowActions {
  overwrite(g: GeneratorRecord): void;
  rename(g: GeneratorRecord, name: string): void;
  remove(g: GeneratorRecord): void;
}

function Row({ g, on }: { g: GeneratorRecord; on: RowActions }) {
  const [name, setName] = useState(g.name);
  useEffect(() => setName(g.name), [g.name]);
  return (
    <li className="vx-gen-row" data-generator={g.name} data-id={g.id}>
      <input className="vx-input" data-field="generator-name" value={name} onChange={(e) => setName(e.target.value)} />
      <span className="vx-note" data-field="generator-time">{shownTime(g.updated_at)}</span>
      <div className="vx-row vx-tight">
        <button type="button" data-action="generator-overwrite" onClick={() => on.overwrite(g)}>{T.appOverwrite}</button>
        <button type="button" data-action="generator-rename" onClick={() => on.rename(g, name)}>{T.appRename}</button>
        <button type="button" data-action="generator-delete" onClick={() => on.remove(g)}>{T.appDelete}</button>
      </div>
    </li>
  );
}

export function GeneratorList({ docNow }: { docNow(): FlowDoc }) {
  const [list, setList] = useState<GeneratorRecord[]>([]);
  const [name, setName] = useState("");
  const [status, setStatus] = useState<Status>(null);

  const reload = useCallback(async () => {
    try {
      setList(await invoke("generator_list"));
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  }, []);
  useEffect(() => void reload(), [reload]);

  const act = async (f: () => Promise<unknown>, done?: string) => {
    setStatus(null);
    try {
      await f();
      if (done) setStatus({ ok: true, text: done });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
    await reload();
  };
  const text = () => JSON.stringify(docNow());
  const publish = () => {
    const trimmed = name.trim();
    void act(async () => {
      await invoke("generator_publish", { name: trimmed, doc: text() });
      setName("");
    }, fmt(T.appPublished, trimmed));
  };
  const on: RowActions = {
    overwrite: (g) => {
      if (window.confirm(fmt(T.appOverwriteConfirm, g.name))) void act(() => invoke("generator_update", { id: g.id, doc: text() }));
    },
    rename: (g, to) => void act(() => invoke("generator_rename", { id: g.id, name: to.trim() })),
    remove: (g) => {
      if (window.confirm(fmt(T.appDeleteConfirm, g.name))) void act(() => invoke("generator_delete", { id: g.id }));
    },
  };

  return (
    <div className="vx-generators" data-field="generators">
      <div className="vx-row vx-tight">
        <input className="vx-input" data-field="publish-name" placeholder={T.appGeneratorName} value={name}
          onChange={(e) => setName(e.target.value)} />
        <button type="button" data-action="publish" onClick={publish}>{T.appPublish}</button>
      </div>
      {status && (
        <p className={`vx-note ${status.ok ? "vx-ok" : "vx-error"}`} data-field="generator-status">{status.text}</p>
      )}
      {list.length === 0 && <p className="vx-note">{T.appGeneratorsEmpty}</p>}
      <ul className="vx-gen-list">
        {list.map((g) => (
          <Row key={g.id} g={g} on={on} />
        ))}
      </ul>
    </div>
  );
}

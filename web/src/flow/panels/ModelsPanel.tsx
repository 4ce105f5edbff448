// The "模型" tab: every catalogue model with its state (a partly present one
// with the files it still lacks), size, memory and the node types that use
// it; downloadable models start or cancel a download and show its progress.
// The list is read again when a download closes. `focus` marks the row the
// dependency check pointed at.
import { useEffect, useRef } from "react";
import { invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { ModelState } from "../../bridge/panelRecords";
import type { Resources } from "./useResources";
import { useLoaded } from "./useLoaded";

export const STATE_TEXT: Record<ModelState, string> = {
  ready: T.modelStateReady,
  missing: T.modelStateMissing,
  partial: T.modelStatePartial,
};

export function ModelsPanel({ res, focus }: { res: Resources; focus: string | null }) {
  const list = useLoaded(() => invoke("flow_list_models"), [res.modelsChanged]);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const rows = box.current ? [...box.current.querySelectorAll("[data-model]")] : [];
    rows.find((r) => r.getAttribute("data-model") === focus)?.scrollIntoView?.({ block: "nearest" });
  }, [focus, list.value]);
  const m = list.value;
  return (
    <div ref={box} data-dock-panel="models">
      <div className="vx-dock-bar">
        {m && <span className="vx-note" data-field="models-summary">{fmt(T.modelsSummary, m.ready, m.total, m.models_root)}</span>}
        <button type="button" data-action="models-refresh" onClick={list.reload}>{T.dockRefresh}</button>
      </div>
      {list.error && <p className="vx-status vx-error">{list.error}</p>}
      {!m && !list.error && <p className="vx-note">{T.dockLoading}</p>}
      <ul className="vx-dock-list">
        {m?.models.map((row) => {
          // A failed download or a refused start is about a model not in
          // place; once the row is ready they no longer apply.
          const ready = row.state === "ready";
          const act = ready && res.downloads[row.id]?.phase === "error" ? undefined : res.downloads[row.id];
          const refusal = ready ? null : res.modelRefusal(row.id);
          return (
            <li key={row.id} data-model={row.id} data-state={row.state}
              className={row.id === focus ? "vx-dock-focus" : undefined} title={row.desc}>
              <div className="vx-dock-row">
                <strong>{row.title || row.id}</strong>
                <span className={`vx-model-state vx-${row.state}`} data-field="model-state">{STATE_TEXT[row.state]}</span>
              </div>
              <div className="vx-note">
                {row.id} · {fmt(T.modelSize, row.size_mb)}{row.vram_mb > 0 && ` · ${fmt(T.modelVram, row.vram_mb)}`}
              </div>
              {row.used_by.length > 0 && <div className="vx-note">{fmt(T.modelUsedBy, row.used_by.join(", "))}</div>}
              {row.state === "partial" && row.missing.length > 0 && (
                <div className="vx-warning" data-field="model-missing">{fmt(T.modelMissingFiles, row.missing.join(", "))}</div>
              )}
              {row.state !== "ready" && row.manual && <div className="vx-note">{fmt(T.modelManual, row.manual)}</div>}
              <div className="vx-dock-row">
                {row.downloadable && row.state !== "ready" && (
                  <button type="button" data-action="model-download" onClick={() => res.download(row.id)}>{T.modelDownload}</button>
                )}
                {act?.running && (
                  <button type="button" data-action="model-cancel" onClick={() => res.cancelDownload(row.id)}>{T.dockCancel}</button>
                )}
              </div>
              {act && (
                <div className={`vx-line${act.phase === "error" ? " vx-error" : ""}`} data-field="model-progress"
                  data-phase={act.phase}>{act.text}</div>
              )}
              {refusal && <div className="vx-status vx-error" data-field="model-refusal">{refusal}</div>}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The "本图依赖" tab: what the graph on the canvas needs that this machine
// lacks: plugins, worker programs and models. Missing plugins the registry
// knows get "安装"; missing models with a download source link to the
// "模型" tab, the others show how to place them by hand. Asked a quarter of
// a second after the last change of the graph's nodes or edges, and again
// when a download or install closes; an answer that finds nothing lacking
// is told to `onReady`.
import { useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import { CHECK_DELAY_MS } from "../useGraphChecks";
import type { Graph } from "../../bridge/flowRecords";
import { STATE_TEXT } from "./ModelsPanel";
import { InstallState } from "./PluginsPanel";
import type { GraphCheck } from "../../bridge/panelRecords";
import type { Resources } from "./useResources";

export function DepsPanel({ graph, res, onShowModel, onReady }: {
  graph: Graph; res: Resources; onShowModel(id: string): void; onReady?(): void;
}) {
  const ready = useRef(onReady);
  ready.current = onReady;
  const [check, setCheck] = useState<GraphCheck | null>(null);
  const [error, setError] = useState<string | null>(null);
  const empty = graph.nodes.length === 0;
  useEffect(() => {
    if (empty) return;
    let live = true;
    const t = setTimeout(() => {
      invoke("flow_check_graph", { graph }).then(
        (r) => {
          if (!live) return;
          setCheck(r);
          setError(null);
          if (r.ok) ready.current?.();
        },
        (e) => live && setError(failureText(e)),
      );
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [graph, empty, res.modelsChanged, res.pluginsChanged]);

  if (empty) return <div data-dock-panel="deps"><p className="vx-note">{T.depsEmpty}</p></div>;
  return (
    <div data-dock-panel="deps">
      {error && <p className="vx-status vx-error">{error}</p>}
      {!check && !error && <p className="vx-note">{T.templatesChecking}</p>}
      {check && (
        <>
          {check.ok && <p className="vx-ok" data-field="deps-ok">{T.depsOk}</p>}
          {check.plugins_ok.length > 0 && <p className="vx-note">{fmt(T.depsPluginsOk, check.plugins_ok.join(", "))}</p>}
          <ul className="vx-dock-list">
            {check.plugins_missing.map((p) => (
              <li key={p.node_type} data-missing-plugin={p.plugin} data-node-type={p.node_type} data-status={p.status}>
                <div className="vx-status vx-error">
                  {p.status === "broken"
                    ? fmt(T.depsPluginBroken, p.plugin, p.node_type, p.nodes.join(", "), p.error ?? "")
                    : fmt(T.depsPluginMissing, p.plugin, p.node_type, p.nodes.join(", "))}
                </div>
                {p.installable && (
                  <button type="button" data-action="deps-install" disabled={res.installs[p.plugin]?.running}
                    onClick={() => res.install(p.plugin)}>{T.pluginInstall}</button>
                )}
                <InstallState res={res} name={p.plugin} />
              </li>
            ))}
          </ul>
          <ul className="vx-dock-list">
            {check.workers_missing.map((w) => (
              <li key={`${w.worker} ${w.node_type}`} data-missing-worker={w.worker} data-node-type={w.node_type}>
                <div className="vx-status vx-error">
                  {fmt(T.depsWorkerMissing, w.worker, w.node_type, w.nodes.join(", "), w.message)}
                </div>
              </li>
            ))}
          </ul>
          {check.models_total > 0 && (
            <p className="vx-line" data-field="deps-models">{fmt(T.depsModels, check.models_ready, check.models_total)}</p>
          )}
          <ul className="vx-dock-list">
            {check.models.map((m) => (
              <li key={m.id} data-required-model={m.id} data-state={m.state}>
                <div className="vx-dock-row">
                  <strong>{m.title || m.id}</strong>
                  <span className={`vx-model-state vx-${m.state}`}>{STATE_TEXT[m.state]}</span>
                </div>
                {m.needs.map((n) => <div key={n} className="vx-warning" data-field="deps-model-needs">{n}</div>)}
                {m.state !== "ready" && (m.manual || !m.downloadable) && (
                  <div className="vx-note" data-field="deps-model-manual">{fmt(T.modelManual, m.manual || T.depsPlaceByHand)}</div>
                )}
                {m.state !== "ready" && m.downloadable && (
                  <button type="button" className="vx-link" data-action="deps-show-model" onClick={() => onShowModel(m.id)}>
                    {T.depsShowModel}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

// The plugins tab: the plugins the built-in registry offers (each installed
// with one press), the plugins found under the data home with their version,
// mode, node types or load error; an install by registry name with its
// phases, cancel while it runs. The list is read again when an install closes.
import { useState } from "react";
import { invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { Activity } from "./progress";
import type { Resources } from "./useResources";
import { useLoaded } from "./useLoaded";

// The phase line and refusal of one plugin's install, with its cancel button.
export function InstallState({ res, name }: { res: Resources; name: string }) {
  const act: Activity | undefined = res.installs[name];
  const refusal = res.pluginRefusal(name);
  return (
    <>
      {act && (
        <div className="vx-dock-row">
          <span className={`vx-line${act.phase === "error" ? " vx-error" : ""}`} data-field="plugin-progress"
            data-plugin={name} data-phase={act.phase}>{act.text}</span>
          {act.running && (
            <button type="button" data-action="plugin-cancel" onClick={() => res.cancelInstall(name)}>{T.dockCancel}</button>
          )}
        </div>
      )}
      {refusal && <div className="vx-status vx-error" data-field="plugin-refusal" data-plugin={name}>{refusal}</div>}
    </>
  );
}

export function PluginsPanel({ res }: { res: Resources }) {
  const list = useLoaded(() => invoke("flow_list_plugins"), [res.pluginsChanged]);
  const registry = useLoaded(() => invoke("flow_list_registry"), []);
  const [name, setName] = useState("");
  const wanted = name.trim();
  // Installs of plugins the list does not hold (yet), the one typed included.
  const pending = [...new Set([...Object.keys(res.installs), ...(wanted ? [wanted] : [])])]
    .filter((n) => !list.value?.some((p) => p.name === n));
  return (
    <div data-dock-panel="plugins">
      <div className="vx-dock-bar">
        <input className="vx-input" data-field="plugin-name" placeholder={T.pluginInstallName} value={name}
          onChange={(e) => setName(e.target.value)} />
        <button type="button" data-action="plugin-install" disabled={!wanted} onClick={() => res.install(wanted)}>
          {T.pluginInstall}
        </button>
        <button type="button" data-action="plugins-refresh" onClick={list.reload}>{T.dockRefresh}</button>
      </div>
      {registry.value && registry.value.length > 0 && (
        <>
          <h4>{T.pluginsRegistry}</h4>
          <ul className="vx-dock-list">
            {registry.value.map((r) => {
              const installed = list.value?.some((p) => p.name === r.name) ?? false;
              return (
                <li key={r.name} data-registry-plugin={r.name} title={r.desc}>
                  <div className="vx-dock-row">
                    <strong>{r.title || r.name}</strong>
                    <span className="vx-note">{r.name} · {r.version}</span>
                    {installed
                      ? <span className="vx-note" data-field="registry-installed">{T.pluginInstalled}</span>
                      : <button type="button" data-action="registry-install" onClick={() => res.install(r.name)}>{T.pluginInstall}</button>}
                  </div>
                  {r.desc && <div className="vx-note">{r.desc}</div>}
                </li>
              );
            })}
          </ul>
        </>
      )}
      {pending.map((n) => (
        <div key={n} data-field="plugin-pending" data-plugin={n}>
          <strong>{n}</strong>
          <InstallState res={res} name={n} />
        </div>
      ))}
      {list.error && <p className="vx-status vx-error">{list.error}</p>}
      {list.value?.length === 0 && <p className="vx-note">{T.pluginsEmpty}</p>}
      <ul className="vx-dock-list">
        {list.value?.map((p, i) => (
          <li key={`${p.name}#${i}`} data-plugin={p.name} data-ok={p.ok}>
            <div className="vx-dock-row">
              <strong>{p.name}</strong>
              <span className="vx-note">{p.version} · {p.mode}</span>
            </div>
            {p.error && <div className="vx-status vx-error">{fmt(T.pluginBroken, p.error)}</div>}
            {p.node_types.length > 0 && (
              <div className="vx-note" data-field="plugin-node-types">{fmt(T.pluginNodeTypes, p.node_types.join(", "))}</div>
            )}
            <InstallState res={res} name={p.name} />
          </li>
        ))}
      </ul>
    </div>
  );
}

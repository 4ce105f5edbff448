// The resource dock of the editor's right side: one tab bar over the models,
// plugins, the graph's dependencies, services, the VRAM budget and the
// templates. Clicking the open tab folds the dock to its bar; a tab opened
// brings the dock to the top of the column's scrolling area, its lists below
// the bar. Downloads and installs are followed here for every tab, shown or
// not.
import { useEffect, useMemo, useRef, useState } from "react";
import "./dock.css";
import { T } from "../../text/texts";
import type { Canvas } from "../canvas";
import { TemplatePicker } from "../templates/TemplatePicker";
import type { FlowTemplate, Graph } from "../../bridge/flowRecords";
import { BudgetPanel } from "./BudgetPanel";
import { DepsPanel } from "./DepsPanel";
import { ModelsPanel } from "./ModelsPanel";
import { PluginsPanel } from "./PluginsPanel";
import { ServicesPanel } from "./ServicesPanel";
import { useResources } from "./useResources";

export type DockTab = "models" | "plugins" | "deps" | "services" | "budget" | "templates";

const TABS: [DockTab, string][] = [
  ["models", T.dockModels],
  ["plugins", T.dockPlugins],
  ["deps", T.dockDeps],
  ["services", T.dockServices],
  ["budget", T.dockBudget],
  ["templates", T.dockTemplates],
];

export function Dock({ canvas, tab, setTab, onPluginInstalled, onLoadTemplate, onDepsReady }: {
  canvas: Canvas; tab: DockTab | null; setTab(t: DockTab | null): void;
  onPluginInstalled(): void; onLoadTemplate(t: FlowTemplate): void; onDepsReady?(): void;
}) {
  const res = useResources(onPluginInstalled);
  const box = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = box.current;
    const area = el?.parentElement;
    if (!tab || !el || !area) return;
    area.scrollTop += el.getBoundingClientRect().top - area.getBoundingClientRect().top;
  }, [tab]);
  const [focus, setFocus] = useState<string | null>(null);
  const { nodes, edges } = canvas;
  const graph = useMemo<Graph>(
    () => ({ nodes, edges: edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })) }),
    [nodes, edges],
  );
  return (
    <section ref={box} className="vx-flow-box vx-dock" data-panel="dock" data-tab={tab ?? ""}>
      <div className="vx-dock-tabs" role="tablist" aria-label={T.dockTabs}>
        {TABS.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} data-dock-tab={id}
            onClick={() => setTab(tab === id ? null : id)}>{label}</button>
        ))}
      </div>
      {tab && (
        <div className="vx-dock-body" data-dock-body>
          {tab === "models" && <ModelsPanel res={res} focus={focus} />}
          {tab === "plugins" && <PluginsPanel res={res} />}
          {tab === "deps" && (
            <DepsPanel graph={graph} res={res} onReady={onDepsReady} onShowModel={(id) => {
              setFocus(id);
              setTab("models");
            }} />
          )}
          {tab === "services" && <ServicesPanel />}
          {tab === "budget" && <BudgetPanel />}
          {tab === "templates" && (
            <TemplatePicker onLoad={onLoadTemplate} recheck={res.modelsChanged + res.pluginsChanged} />
          )}
        </div>
      )}
    </section>
  );
}

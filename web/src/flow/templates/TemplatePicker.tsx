// The template tab: the built-in templates grouped by category, each with its
// node count, its description as tooltip and what this machine still lacks
// for it (the dependency check of its graph). A click loads one at its
// places; dragging one onto the canvas (which carries the template itself)
// loads it at the drop point.
import { memo, useEffect, useMemo, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { GraphCheck } from "../../bridge/panelRecords";
import { useLoaded } from "../panels/useLoaded";
import type { FlowTemplate } from "../../bridge/flowRecords";
import { TEMPLATE_MIME, templateGraph, templateGroups } from "./placement";

function lacks(c: GraphCheck): string[] {
  const out: string[] = [];
  const models = c.models.filter((m) => m.state !== "ready").map((m) => m.title || m.id);
  const plugins = [...new Set(c.plugins_missing.map((p) => p.plugin))];
  const workers = [...new Set(c.workers_missing.map((w) => w.worker))];
  if (plugins.length) out.push(fmt(T.templatesMissingPlugins, plugins.join(", ")));
  if (workers.length) out.push(fmt(T.templatesMissingWorkers, workers.join(", ")));
  if (models.length) out.push(fmt(T.templatesMissingModels, models.join(", ")));
  return out;
}

function TemplateEntry({ t, onLoad, recheck }: { t: FlowTemplate; onLoad(t: FlowTemplate): void; recheck: number }) {
  const [check, setCheck] = useState<GraphCheck | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke("flow_check_graph", { graph: templateGraph(t) }).then(
      (r) => live && (setCheck(r), setError(null)),
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [t, recheck]);
  const missing = check ? lacks(check) : [];
  return (
    <div className="vx-palette-item vx-template" draggable data-template={t.id} title={t.description}
      data-ok={check ? String(check.ok) : ""}
      onDragStart={(e) => {
        e.dataTransfer.setData(TEMPLATE_MIME, JSON.stringify(t));
        e.dataTransfer.effectAllowed = "copy";
      }}
      role="button" tabIndex={0}
      // One click loads it; the second click of a double click is not a second load.
      onClick={(e) => e.detail <= 1 && onLoad(t)}
      onKeyDown={(e) => e.key === "Enter" && onLoad(t)}>
      <div className="vx-dock-row">
        <span data-field="template-name">{t.name}</span>
        <span className="vx-note" data-field="template-count">{fmt(T.templatesCount, t.nodes.length)}</span>
      </div>
      {!check && !error && <div className="vx-note">{T.templatesChecking}</div>}
      {error && <div className="vx-status vx-error">{error}</div>}
      {check && missing.length === 0 && <div className="vx-note">{T.templatesReady}</div>}
      {missing.map((m) => <div key={m} className="vx-warning" data-field="template-missing" title={m}>{m}</div>)}
    </div>
  );
}

export const TemplatePicker = memo(function TemplatePicker({ onLoad, recheck }: {
  onLoad(t: FlowTemplate): void; recheck: number;
}) {
  const list = useLoaded(() => invoke("flow_list_templates"), []);
  const groups = useMemo(() => templateGroups(list.value ?? []), [list.value]);
  return (
    <div data-dock-panel="templates">
      {list.error && <p className="vx-status vx-error">{list.error}</p>}
      {!list.value && !list.error && <p className="vx-note">{T.dockLoading}</p>}
      {groups.map((g) => (
        <section key={g.category} data-template-group={g.category}>
          <h4>{g.category}</h4>
          {g.templates.map((t) => <TemplateEntry key={t.id} t={t} onLoad={onLoad} recheck={recheck} />)}
        </section>
      ))}
    </div>
  );
});

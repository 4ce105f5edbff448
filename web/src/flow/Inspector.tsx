// The inspector of the selected card: its type's description, a form field
// per parameter (with its pin mark in app mode), and the node settings
// (enabled, device, retries, time-out); expansion is offered only for a card
// that expands.
import { Fragment, memo } from "react";
import { T } from "../text/texts";
import { type CanvasEdge, updateNode } from "./canvas";
import { fieldsOf } from "./cardView";
import { PinMark } from "./appmode/PinMark";
import { useEditorActions } from "./editorContext";
import { NumberInput, ParamInput } from "./ParamInput";
import { deviceChoices } from "./schema";
import type { GraphNode, NodeDevice, NodeType } from "../bridge/flowRecords";

const COUNT = { kind: "integer", minimum: 0 } as const;

// pinned: the node's pinned parameters while app mode is on, else undefined.
export const Inspector = memo(function Inspector({ node, type: nt, edges, pinned }: {
  node: GraphNode | undefined; type: NodeType | undefined; edges: CanvasEdge[]; pinned?: string[];
}) {
  const ed = useEditorActions();
  if (!node) return <p className="vx-note">{T.flowNoSelection}</p>;
  const update = (f: (n: GraphNode) => GraphNode) => ed.edit((c) => updateNode(c, node.id, f));
  const wired = (port?: string) => port !== undefined && edges.some((e) => e.to === node.id && e.to_port === port);
  return (
    <div data-inspect={node.id}>
      <h3>{nt?.title ?? node.type}</h3>
      {nt?.description && <p className="vx-note vx-inspect-about" title={nt.description}>{nt.description}</p>}
      {fieldsOf(nt).map((f) => (
        <Fragment key={`${node.id}:${f.name}`}>
          {pinned && <PinMark nodeId={node.id} param={f.name} pinned={pinned.includes(f.name)} />}
          <ParamInput nodeId={node.id} nodeType={node.type} field={f} value={node.params[f.name]} wired={wired(f.port)} />
        </Fragment>
      ))}
      <div className="vx-field" data-param="@enabled">
        <label>
          <input type="checkbox" checked={node.enabled} onChange={(e) => update((n) => ({ ...n, enabled: e.target.checked }))} />
          {T.flowEnabled}
        </label>
      </div>
      {nt && (
        <div className="vx-field" data-param="@device">
          <label>{T.flowDevice}</label>
          <select className="vx-input" value={node.device ?? nt.device}
            onChange={(e) => update((n) => ({ ...n, device: e.target.value as NodeDevice }))}>
            {deviceChoices(nt).map((d) => (
              <option key={d.value} value={d.value}>{d.label}</option>
            ))}
          </select>
        </div>
      )}
      <div className="vx-field" data-param="@retries">
        <label>{T.flowRetries}</label>
        <NumberInput key={`${node.id}:@retries`} field={COUNT} value={node.retries}
          onValue={(v) => update((n) => ({ ...n, retries: v ?? 0 }))} />
      </div>
      <div className="vx-field" data-param="@timeout_ms">
        <label>{T.flowTimeout}</label>
        <NumberInput key={`${node.id}:@timeout_ms`} field={COUNT} value={node.timeout_ms}
          onValue={(v) => update((n) => ({ ...n, timeout_ms: v ?? null }))} />
      </div>
      {nt?.expandable && (
        <div className="vx-row">
          <button type="button" data-action="inspect-expand" onClick={() => ed.expand(node.id)}>{T.flowExpand}</button>
        </div>
      )}
    </div>
  );
});

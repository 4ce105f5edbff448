// One card on the canvas: title and id, input and output ports with their
// handles, the parameter values, the validator's issues for it, its
// estimate, its state in the shown run, a prompt card's slot editor, and
// the expand / collapse / paint-mask / run-to-here actions it offers. It
// draws from its own canvas node's view and the run's node states.
import { memo, useEffect } from "react";
import { Handle, NodeResizer, Position, useUpdateNodeInternals, type Node as RfNode, type NodeProps } from "@xyflow/react";
import { T } from "../text/texts";
import type { CardView } from "./cardView";
import { formatMs } from "./Checks";
import { useEditorActions } from "./editorContext";
import { SlotEditor } from "./prompt/SlotEditor";
import { isPromptCard, outputsInEditor } from "./prompt/slots";
import { CardRun, RunToButton } from "./run/CardRun";
import { displayValue } from "./schema";

export type CardRfNode = RfNode<{ view: CardView }, "card">;

export const CardNode = memo(function CardNode({ id, data, selected }: NodeProps<CardRfNode>) {
  const ed = useEditorActions();
  const { node, type: nt, title, fields, issues, estimate: est, collapseTo, maskStale } = data.view;
  // The ports come with the node types, which may arrive after the card was
  // drawn at its stored size: React Flow then learns of the new handles only
  // from here, and draws the card's connections once it has.
  const updateInternals = useUpdateNodeInternals();
  const ports = nt ? `${nt.inputs.map((p) => p.name).join()}|${nt.outputs.map((p) => p.name).join()}` : "";
  useEffect(() => updateInternals(id), [id, ports, updateInternals]);
  const hasMask = fields.some((f) => f.kind === "mask");
  const bad = issues.some((i) => i.level === "error");
  // A typed input port shows on the card once it holds a value.
  const shown = fields.filter((f) => !f.fromPort || (node.params[f.name] ?? "") !== "");
  return (
    <div
      className={`vx-node${node.enabled ? "" : " vx-node-off"}${bad ? " vx-node-bad" : ""}`}
      data-node-id={id}
      data-node-type={node.type}
    >
      <NodeResizer isVisible={selected} minWidth={200} minHeight={80} />
      <div className="vx-node-head">
        <span className="vx-node-title">{title}</span>
        <span className="vx-node-id">{id}</span>
      </div>
      <div className="vx-node-ports">
        <div>
          {(nt?.inputs ?? []).map((p) => (
            <div key={p.name} className="vx-port vx-port-in" data-port-in={p.name}>
              <Handle type="target" position={Position.Left} id={p.name} className={`vx-h vx-t-${p.type}`} />
              {p.label}
              {p.required ? " *" : ""}
            </div>
          ))}
        </div>
        <div>
          {(nt?.outputs ?? []).map((p) => (
            <div key={p.name} className="vx-port vx-port-out" data-port-out={p.name}>
              {p.label}
              <Handle type="source" position={Position.Right} id={p.name} className={`vx-h vx-t-${p.type}`} />
            </div>
          ))}
        </div>
      </div>
      {shown.length > 0 && (
        <dl className="vx-node-params">
          {shown.map((f) => (
            <div key={f.name} data-param-value={f.name}>
              <dt>{f.label}</dt>
              <dd>{displayValue(f, node.params[f.name])}</dd>
            </div>
          ))}
        </dl>
      )}
      {maskStale && <p className="vx-note vx-error" data-field="mask-stale">{T.flowMaskStale}</p>}
      {issues.map((i, k) => (
        <p key={k} className={`vx-node-issue vx-${i.level}`} data-field="node-issue" data-level={i.level}>
          {i.message}
        </p>
      ))}
      {est && (
        <p className="vx-note" data-field="node-estimate">
          {est.ms === null ? T.flowEstimateNoSample : `≈ ${formatMs(est.ms)}`}
        </p>
      )}
      <CardRun id={id} outputs={nt?.outputs ?? []} omit={(o) => outputsInEditor(node.type, o, node.params)} />
      {isPromptCard(node.type) && <SlotEditor node={node} />}
      <div className="vx-node-actions nodrag">
        <RunToButton id={id} />
        {nt?.expandable && (
          <button type="button" data-action="expand" onClick={() => ed.expand(id)}>{T.flowExpand}</button>
        )}
        {collapseTo && (
          <button type="button" data-action="collapse" onClick={() => ed.collapse(id)}>{T.flowCollapse}</button>
        )}
        {hasMask && (
          <button type="button" data-action="paint-mask" onClick={() => ed.paintMask(id)}>{T.flowPaintMask}</button>
        )}
      </div>
    </div>
  );
});

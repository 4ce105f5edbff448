// One card on the canvas: title and id, input and output ports with their
// handles, the parameter values, the validator's issues for it, its
// estimate, its state in the shown run, a prompt card's slot editor, and
// the expand / collapse / paint-mask / run-to-here actions it offers. It
// draws from its own canvas node's view and the run's node states.
import { memo } from "react";
import { Handle, NodeResizer, Position, type Node as RfNode, type NodeProps } from "@xyflow/react";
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
  const { node, type: nt, fields, issues, estimate: est, collapseTo, maskStale } = data.view;
  const hasMask = fields.some((f) => f.kind === "mask");
  const bad = issues.some((i) => i.level === "error");
  return (
    <div
      className={`vx-node${node.enabled ? "" : " vx-node-off"}${bad ? " vx-node-bad" : ""}`}
      data-node-id={id}
      data-node-type={node.type}
    >
      <NodeResizer isVisible={selected} minWidth={200} minHeight={80} />
      <div className="vx-node-head">
        <span className="vx-node-title">{nt?.title ?? node.type}</span>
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
      {fields.length > 0 && (
        <dl className="vx-node-params">
          {fields.map((f) => (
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

// The run part of a card: the node's state in the shown run as a colour and
// a word, a bar from its progress, its last message (unless it is that
// word) and its outputs (less those the card shows elsewhere); and
// the "跑到这里" button.
import { T } from "../../text/texts";
import type { NodeStatus, Port } from "../../bridge/flowRecords";
import { NodeOutputs } from "./NodeOutputs";
import { useRunView } from "./runContext";

export const STATUS_WORD: Record<NodeStatus, string> = {
  running: T.flowNodeRunning,
  succeeded: T.flowNodeSucceeded,
  cached: T.flowNodeCached,
  failed: T.flowNodeFailed,
  skipped: T.flowNodeSkipped,
  cancelled: T.flowNodeCancelled,
};

// `omit` names the outputs of a run that the card shows elsewhere.
export function CardRun({ id, outputs, omit }: {
  id: string;
  outputs: Port[];
  omit?: (shown: Record<string, unknown>) => readonly string[];
}) {
  const { nodes } = useRunView();
  const n = nodes[id];
  if (!n) return null;
  return (
    <div className={`vx-node-run vx-run-${n.status}`} data-field="node-run" data-status={n.status}>
      <span className="vx-run-word" data-field="node-status">{STATUS_WORD[n.status]}</span>
      {n.progress !== null && (
        <progress max={1} value={n.progress} data-field="node-progress" />
      )}
      {n.message && n.message !== STATUS_WORD[n.status] && (
        // A long text shows its first lines; all of it is in the tooltip and the run log.
        <p className="vx-note vx-node-message" data-field="node-message" title={n.message}>{n.message}</p>
      )}
      {n.outputs && <NodeOutputs outputs={n.outputs} ports={outputs} omit={omit?.(n.outputs)} />}
    </div>
  );
}

export function RunToButton({ id }: { id: string }) {
  const { runTo } = useRunView();
  return <button type="button" data-action="run-to" onClick={() => runTo(id)}>{T.flowRunTo}</button>;
}

// The run-queue panel: the snapshot from flow_list_queue, each later
// "flow://queue" payload in its place: the current run marked, the waiting
// ones in order, each with its cancel button, and the button that clears the
// queue.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import { useEvent } from "../bridge/useEvent";
import { T, fmt } from "../text/texts";
import { Section } from "./panels";
import type { QueueLimits } from "../bridge/flowRecords";
import type { Status } from "./useFlowDocument";

export function QueuePanel({ onCancel }: { onCancel(executionId: string): void }) {
  const [q, setQ] = useState<QueueLimits | null>(null);
  const [status, setStatus] = useState<Status>(null);
  useEffect(() => {
    invoke("flow_list_queue").then(setQ, (e) => setStatus({ ok: false, text: failureText(e) }));
  }, []);
  useEvent<QueueLimits>("flow://queue", setQ);
  const clear = async () => {
    setStatus(null);
    try {
      const n = await invoke("flow_clear_queue");
      setStatus({ ok: true, text: fmt(T.flowQueueCleared, n) });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  };
  return (
    <Section id="queue" title={T.flowQueue}>
      <p className="vx-line" data-field="queue-current">
        {q?.current ? `${T.flowQueueCurrent}${q.current.label || q.current.execution_id}` : T.flowQueueIdle}
      </p>
      {q?.current && (
        <button type="button" data-action="queue-cancel" data-queue-current={q.current.execution_id}
          onClick={() => onCancel(q.current!.execution_id)}>
          {T.flowRunCancel}
        </button>
      )}
      {q && q.pending.length === 0 && <p className="vx-note">{T.flowQueueEmpty}</p>}
      <ol className="vx-queue">
        {q?.pending.map((p) => (
          <li key={p.execution_id} data-queue-entry={p.execution_id}>
            <span data-field="queue-label">{p.label || p.execution_id}</span>
            <button type="button" data-action="queue-cancel" onClick={() => onCancel(p.execution_id)}>{T.flowRunCancel}</button>
          </li>
        ))}
      </ol>
      <button type="button" data-action="clear-queue" onClick={() => void clear()}>{T.flowQueueClear}</button>
      {status && <p className={`vx-status ${status.ok ? "vx-ok" : "vx-error"}`} data-field="queue-status">{status.text}</p>}
    </Section>
  );
}

// The run controls in the editor's toolbar: what the editor puts beside
// them (its undo), "运行", the "忽略缓存" box, the
// shown run's label and elapsed time while it runs (or its place in the
// queue while it waits) and its cancel button; and apart from them, for the
// line below the toolbar, a refusal, unchanged.
import { type ReactNode, useEffect, useState } from "react";
import { T, fmt } from "../../text/texts";
import { formatMs } from "../Checks";
import type { FlowRun } from "./useFlowRun";

function useNow(ticking: boolean) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [ticking]);
  return now;
}

export function RunBar({ flow, children }: { flow: FlowRun; children?: ReactNode }) {
  const { state, run, cancel, refresh, setRefresh } = flow;
  const shown = state.shown ? state.runs[state.shown] : undefined;
  const live = !!shown && !shown.end;
  const now = useNow(live);
  const startedAt = shown?.log[0]?.tMs ?? shown?.submittedMs ?? now;
  return (
    <div className="vx-run-bar">
      {children}
      <button type="button" data-action="run" onClick={() => void run(null)}>{T.flowRun}</button>
      <label className="vx-check">
        <input type="checkbox" data-field="run-refresh" checked={refresh} onChange={(e) => setRefresh(e.target.checked)} />
        {T.flowRunRefresh}
      </label>
      {live && (
        <>
          <span className="vx-line" data-field="run-active">
            {shown.started
              ? fmt(T.flowRunActive, shown.label, formatMs(Math.max(0, now - startedAt)))
              : fmt(T.flowRunWaiting, shown.label)}
          </span>
          <button type="button" data-action="run-cancel" onClick={() => cancel(shown.executionId)}>{T.flowRunCancel}</button>
        </>
      )}
    </div>
  );
}

// The shown run's refusal (the pre-run check's list), below the toolbar.
export function RunRefusal({ flow }: { flow: FlowRun }) {
  const shown = flow.state.shown ? flow.state.runs[flow.state.shown] : undefined;
  if (shown?.end?.status !== "refused") return null;
  return <p className="vx-status vx-error" data-field="run-refusal">{shown.end.error}</p>;
}

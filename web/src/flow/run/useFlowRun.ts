// Runs from the editor: "flow://event" and "flow://hw" are listened to for
// the life of the page, so a run's first events are never lost between the
// call and the reply; a run gets its execution id here before flow_run is
// called, takes the graph as it is at that moment, and is settled by the
// reply. `finished` counts the runs that have ended (the estimate follows it).
import { useCallback, useReducer, useRef, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { useEvent } from "../../bridge/useEvent";
import { T } from "../../text/texts";
import type { Graph, HwSample, RunEvent } from "../../bridge/flowRecords";
import { emptyRuns, reduceRuns } from "./runState";

export function useFlowRun(graphNow: () => Graph, labelNow: () => string | null) {
  const [state, dispatch] = useReducer(reduceRuns, emptyRuns);
  const [refresh, setRefresh] = useState(false);
  const [finished, setFinished] = useState(0);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEvent<RunEvent>("flow://event", (event) => dispatch({ kind: "event", event }));
  useEvent<HwSample>("flow://hw", (sample) => dispatch({ kind: "sample", sample }));

  const run = useCallback(async (targets: string[] | null) => {
    const executionId = crypto.randomUUID();
    const label = labelNow() || T.flowUntitled;
    const graph = structuredClone(graphNow());
    dispatch({ kind: "submitted", executionId, label, targets, atMs: Date.now() });
    try {
      const outcome = await invoke("flow_run", { graph, executionId, label, targets, refresh: refreshRef.current });
      dispatch({ kind: "replied", outcome });
    } catch (e) {
      dispatch({ kind: "refused", executionId, error: failureText(e) });
    }
    setFinished((n) => n + 1);
  }, [graphNow, labelNow]);

  const cancel = useCallback((executionId: string) => {
    invoke("flow_cancel", { executionId }).catch(() => {});
  }, []);

  const setOutputs = useCallback((nodeId: string, outputs: Record<string, unknown>) => {
    dispatch({ kind: "outputs", nodeId, outputs });
  }, []);

  const graphChanged = useCallback(() => dispatch({ kind: "graphChanged" }), []);

  return { state, run, cancel, setOutputs, graphChanged, refresh, setRefresh, finished };
}

export type FlowRun = ReturnType<typeof useFlowRun>;

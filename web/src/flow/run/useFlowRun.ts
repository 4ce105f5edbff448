// Runs from the editor: "flow://event" and "flow://hw" are listened to from
// the first time the editor opens for the rest of the page load, so a run's first
// events are never lost between the call and the reply; a run gets its
// execution id here before flow_run is called, takes the graph as it is at
// that moment (an empty one is refused without a call), and is settled by
// the reply. The runs, the "忽略缓存" box and
// `finished` (the runs that have ended; the estimate follows it) are kept
// for the whole page load: the editor shown again after a visit to another
// page shows its last run, and a run that ended meanwhile as it ended.
import { useCallback } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { listen, type Unlisten } from "../../bridge/useEvent";
import { T } from "../../text/texts";
import type { Graph, HwSample, RunEvent } from "../../bridge/flowRecords";
import { store } from "../../store";
import { emptyRuns, reduceRuns, type RunAction, type RunsState } from "./runState";

interface Kept {
  state: RunsState;
  refresh: boolean;
  finished: number;
}

const fresh: Kept = { state: emptyRuns, refresh: false, finished: 0 };
let unlisten: Unlisten[] = [];

const kept = store(fresh, () => {
  if (unlisten.length === 0) {
    unlisten = [
      listen<RunEvent>("flow://event", (event) => dispatch({ kind: "event", event })),
      listen<HwSample>("flow://hw", (sample) => dispatch({ kind: "sample", sample })),
    ];
  }
});

const change = (next: Partial<Kept>) => kept.set({ ...kept.get(), ...next });

const dispatch = (a: RunAction) => change({ state: reduceRuns(kept.get().state, a) });

const setRefresh = (refresh: boolean) => change({ refresh });

const cancel = (executionId: string) => {
  invoke("flow_cancel", { executionId }).catch(() => {});
};

const setOutputs = (nodeId: string, outputs: Record<string, unknown>) => dispatch({ kind: "outputs", nodeId, outputs });

const dropRefusal = () => dispatch({ kind: "dropRefusal" });

export function useFlowRun(graphNow: () => Graph, labelNow: () => string | null) {
  const { state, refresh, finished } = kept.use();

  const run = useCallback(async (targets: string[] | null) => {
    const executionId = crypto.randomUUID();
    const label = labelNow() || T.flowUntitled;
    const graph = structuredClone(graphNow());
    dispatch({ kind: "submitted", executionId, label, targets, atMs: Date.now() });
    // An empty canvas has nothing to run: the run is refused here, as the checks say.
    if (graph.nodes.length === 0) {
      dispatch({ kind: "refused", executionId, error: T.flowRunEmpty });
      return;
    }
    try {
      const outcome = await invoke("flow_run", { graph, executionId, label, targets, refresh: kept.get().refresh });
      dispatch({ kind: "replied", outcome });
    } catch (e) {
      dispatch({ kind: "refused", executionId, error: failureText(e) });
    }
    change({ finished: kept.get().finished + 1 });
  }, [graphNow, labelNow]);

  return { state, run, cancel, setOutputs, dropRefusal, refresh, setRefresh, finished };
}

export type FlowRun = ReturnType<typeof useFlowRun>;

// For tests: a fresh page load.
export function forgetRuns(): void {
  for (const u of unlisten) u();
  unlisten = [];
  kept.set(fresh);
}

// The editor's runs of this session as one reducible state: each run's
// nodes as their events leave them, its log, its GPU samples and its end.
// Only events of runs this page submitted are taken in; the reply settles
// every node at the end, so events missed meanwhile do not leave a card
// behind. Nothing here outlives the page.
import type { HwSample, NodeResult, NodeStatus, RunEvent, RunOutcome, RunStatus } from "../../bridge/flowRecords";

export interface NodeRun {
  status: NodeStatus;
  progress: number | null;
  message: string;
  outputs?: Record<string, unknown>;
}

export interface Run {
  executionId: string;
  label: string;
  targets: string[] | null;
  submittedMs: number;
  started: boolean;
  // Set by the reply (or the refusal): the run is over.
  end: { status: RunStatus | "refused"; error?: string; elapsedMs?: number } | null;
  nodes: Record<string, NodeRun>;
  log: RunEvent[];
  samples: HwSample[];
}

export interface RunsState {
  runs: Record<string, Run>;
  // The run the cards, the log and the curve show: the last one started,
  // else the last one submitted.
  shown: string | null;
}

export type RunAction =
  | { kind: "submitted"; executionId: string; label: string; targets: string[] | null; atMs: number }
  | { kind: "event"; event: RunEvent }
  | { kind: "sample"; sample: HwSample }
  | { kind: "replied"; outcome: RunOutcome }
  | { kind: "refused"; executionId: string; error: string }
  // Outputs the page itself replaced on a card of the shown run (a prompt
  // assembled again from its edited slots).
  | { kind: "outputs"; nodeId: string; outputs: Record<string, unknown> }
  // The graph on the canvas changed: a refusal shown was about the graph
  // before, and goes.
  | { kind: "graphChanged" };

export const emptyRuns: RunsState = { runs: {}, shown: null };

const FINAL: ReadonlySet<NodeStatus> = new Set(["succeeded", "cached", "failed", "skipped", "cancelled"]);
const CACHE_HIT = "命中缓存";
const CANCELLED = "已取消";

function nodeAfter(prev: NodeRun | undefined, e: RunEvent): NodeRun | undefined {
  switch (e.kind) {
    case "node_started":
      // A retry starts the node again after its failed attempt.
      return { status: "running", progress: null, message: e.message };
    case "node_log":
      if (prev && FINAL.has(prev.status)) return prev;
      return {
        status: "running",
        progress: typeof e.progress === "number" ? e.progress : prev?.progress ?? null,
        message: e.message || prev?.message || "",
      };
    case "node_succeeded":
      return {
        status: e.message === CACHE_HIT ? "cached" : "succeeded",
        progress: 1,
        message: e.message,
        outputs: e.outputs ?? prev?.outputs,
      };
    case "node_failed":
      return { status: "failed", progress: prev?.progress ?? null, message: e.message };
    case "node_skipped":
      return { status: e.message === CANCELLED ? "cancelled" : "skipped", progress: null, message: e.message };
    default:
      return prev;
  }
}

function settled(prev: NodeRun | undefined, r: NodeResult): NodeRun {
  const status: NodeStatus = r.cached && r.status === "succeeded" ? "cached" : r.status;
  const message = r.error ?? (prev && prev.status === status ? prev.message : status === "cached" ? CACHE_HIT : prev?.message ?? "");
  return {
    status,
    progress: status === "succeeded" || status === "cached" ? 1 : prev?.progress ?? null,
    message,
    outputs: Object.keys(r.outputs ?? {}).length > 0 ? r.outputs : prev?.outputs,
  };
}

function put(s: RunsState, run: Run, shown = s.shown): RunsState {
  return { ...s, runs: { ...s.runs, [run.executionId]: run }, shown };
}

export function reduceRuns(s: RunsState, a: RunAction): RunsState {
  switch (a.kind) {
    case "submitted": {
      const run: Run = {
        executionId: a.executionId, label: a.label, targets: a.targets, submittedMs: a.atMs,
        started: false, end: null, nodes: {}, log: [], samples: [],
      };
      const showing = s.shown ? s.runs[s.shown] : undefined;
      // A waiting run does not take the cards from one still running.
      const keep = showing && showing.started && !showing.end;
      return { runs: { ...s.runs, [a.executionId]: run }, shown: keep ? s.shown : a.executionId };
    }
    case "event": {
      const run = s.runs[a.event.executionId];
      if (!run) return s;
      const e = a.event;
      const next: Run = { ...run, log: [...run.log, e], started: true };
      if (e.nodeId) {
        const n = nodeAfter(run.nodes[e.nodeId], e);
        if (n) next.nodes = { ...run.nodes, [e.nodeId]: n };
      }
      return put(s, next, run.started ? s.shown : e.executionId);
    }
    case "sample": {
      const run = s.runs[a.sample.executionId];
      if (!run || run.end) return s;
      return put(s, { ...run, samples: [...run.samples, a.sample] });
    }
    case "replied": {
      const o = a.outcome;
      const run = s.runs[o.executionId];
      if (!run) return s;
      const nodes = { ...run.nodes };
      for (const r of o.nodes) nodes[r.nodeId] = settled(nodes[r.nodeId], r);
      return put(s, { ...run, nodes, started: true, end: { status: o.status, error: o.error, elapsedMs: o.elapsedMs } });
    }
    case "refused": {
      const run = s.runs[a.executionId];
      if (!run) return s;
      return put(s, { ...run, end: { status: "refused", error: a.error } });
    }
    case "graphChanged": {
      const run = s.shown ? s.runs[s.shown] : undefined;
      if (run?.end?.status !== "refused") return s;
      const runs = { ...s.runs };
      delete runs[run.executionId];
      return { runs, shown: null };
    }
    case "outputs": {
      const run = s.shown ? s.runs[s.shown] : undefined;
      const n = run?.nodes[a.nodeId];
      if (!run || !n) return s;
      return put(s, { ...run, nodes: { ...run.nodes, [a.nodeId]: { ...n, outputs: { ...n.outputs, ...a.outputs } } } });
    }
  }
}

// The editor's runs of this session as one reducible state: each run's
// nodes as their events leave them, its log, its GPU samples and its end.
// Events of runs this page submitted are taken in; the reply settles every
// node at the end, so events missed meanwhile do not leave a card behind.
// A run submitted elsewhere (an agent's, over MCP) is heard of from its
// start on and ends with its last event; its graph is not the canvas's, so
// the cards keep showing this page's last run.
import { T } from "../../text/texts";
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
  // Submitted elsewhere: known by its events alone.
  outside?: boolean;
}

export interface RunsState {
  runs: Record<string, Run>;
  // The run the cards, the log and the curve show: the last one started,
  // else the last one submitted.
  shown: string | null;
  // The run whose node states the cards show: the last of this page's runs shown.
  cards: string | null;
}

export type RunAction =
  | { kind: "submitted"; executionId: string; label: string; targets: string[] | null; atMs: number }
  | { kind: "event"; event: RunEvent }
  | { kind: "sample"; sample: HwSample }
  | { kind: "replied"; outcome: RunOutcome }
  | { kind: "refused"; executionId: string; error: string }
  // Outputs the page itself replaced on a card of the run the cards show (a
  // prompt assembled again from its edited slots).
  | { kind: "outputs"; nodeId: string; outputs: Record<string, unknown> }
  // A refusal shown no longer holds: the graph on the canvas changed, or the
  // check it failed passes now. It goes.
  | { kind: "dropRefusal" };

export const emptyRuns: RunsState = { runs: {}, shown: null, cards: null };

const FINAL: ReadonlySet<NodeStatus> = new Set(["succeeded", "cached", "failed", "skipped", "cancelled"]);
const CACHE_HIT = "命中缓存";
const CANCELLED = "已取消";
const RUN_STATUS: Record<string, RunStatus> = { 工作流执行完成: "succeeded", 工作流执行失败: "failed", 工作流已取消: "cancelled" };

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
  const runs = { ...s.runs, [run.executionId]: run };
  return { runs, shown, cards: shown && !runs[shown]?.outside ? shown : s.cards };
}

// A run this page did not submit, as its start makes it known.
function outsideRun(e: RunEvent): Run {
  return {
    executionId: e.executionId, label: T.flowOutsideRun, targets: null, submittedMs: e.tMs,
    started: false, end: null, nodes: {}, log: [], samples: [], outside: true,
  };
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
      return put(s, run, keep ? s.shown : a.executionId);
    }
    case "event": {
      const e = a.event;
      const run = s.runs[e.executionId] ?? (e.kind === "run_started" ? outsideRun(e) : undefined);
      if (!run) return s;
      const next: Run = { ...run, log: [...run.log, e], started: true };
      if (run.outside && e.kind === "run_finished")
        next.end = { status: RUN_STATUS[e.message] ?? "failed", elapsedMs: Math.max(0, e.tMs - run.submittedMs) };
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
    case "dropRefusal": {
      const run = s.shown ? s.runs[s.shown] : undefined;
      if (run?.end?.status !== "refused") return s;
      const runs = { ...s.runs };
      delete runs[run.executionId];
      return { runs, shown: null, cards: s.cards === run.executionId ? null : s.cards };
    }
    case "outputs": {
      const run = s.cards ? s.runs[s.cards] : undefined;
      const n = run?.nodes[a.nodeId];
      if (!run || !n) return s;
      const runs = { ...s.runs, [run.executionId]: { ...run, nodes: { ...run.nodes, [a.nodeId]: { ...n, outputs: { ...n.outputs, ...a.outputs } } } } };
      return { ...s, runs };
    }
  }
}

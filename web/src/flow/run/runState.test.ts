// Runs as the page reduces them: events in order, retries, events of other
// runs ignored, a missed event settled by the reply, samples kept per run.
import { describe, expect, it } from "vitest";
import type { NodeResult, RunEvent } from "../../bridge/flowRecords";
import { type RunAction, emptyRuns, reduceRuns } from "./runState";

const ev = (executionId: string, kind: string, nodeId = "", message = "", more: Partial<RunEvent> = {}): RunAction => ({
  kind: "event", event: { tMs: 1, executionId, nodeId, nodeType: nodeId ? "core:x" : "", kind, message, ...more },
});
const submit = (id: string): RunAction => ({ kind: "submitted", executionId: id, label: "出图", targets: null, atMs: 0 });
const result = (nodeId: string, status: NodeResult["status"], more: Partial<NodeResult> = {}): NodeResult => ({
  nodeId, nodeType: "core:x", status, outputs: {}, attempts: 1, elapsedMs: 5, cached: false, ...more,
});
const play = (...as: RunAction[]) => as.reduce(reduceRuns, emptyRuns);

describe("run state", () => {
  it("follows a node through its attempts to its outputs, and ignores other runs", () => {
    const s = play(
      submit("a"),
      ev("a", "run_started", "", "开始运行"),
      ev("a", "node_started", "gen", "第 1/2 次尝试"),
      ev("a", "node_log", "gen", "", { progress: 0.5 }),
      ev("zz", "node_failed", "gen", "别人的运行"),
      ev("a", "node_log", "gen", "step 3/4"),
      ev("a", "node_failed", "gen", "崩了"),
      ev("a", "node_started", "gen", "第 2/2 次尝试"),
      ev("a", "node_succeeded", "gen", "完成", { outputs: { image: "/x.png" } }),
      // A late progress line never takes a finished node back to running.
      ev("a", "node_log", "gen", "", { progress: 0.9 }),
      ev("a", "node_succeeded", "load", "命中缓存"),
      ev("a", "node_skipped", "side", "未通向输出节点，已剪枝"),
      ev("a", "node_skipped", "slow", "已取消"),
    );
    const run = s.runs.a;
    expect(Object.keys(s.runs)).toEqual(["a"]);
    expect(run.log.map((e) => e.message)).toEqual([
      "开始运行", "第 1/2 次尝试", "", "step 3/4", "崩了", "第 2/2 次尝试", "完成", "", "命中缓存", "未通向输出节点，已剪枝", "已取消",
    ]);
    expect(run.nodes).toEqual({
      gen: { status: "succeeded", progress: 1, message: "完成", outputs: { image: "/x.png" } },
      load: { status: "cached", progress: 1, message: "命中缓存", outputs: undefined },
      side: { status: "skipped", progress: null, message: "未通向输出节点，已剪枝" },
      slow: { status: "cancelled", progress: null, message: "已取消" },
    });
  });

  it("keeps the progress of a node between lines and after a retry starts it afresh", () => {
    const s = play(
      submit("a"),
      ev("a", "node_started", "gen", "第 1/1 次尝试"),
      ev("a", "node_log", "gen", "", { progress: 0.25 }),
      ev("a", "node_log", "gen", "半路"),
    );
    expect(s.runs.a.nodes.gen).toEqual({ status: "running", progress: 0.25, message: "半路" });
    expect(reduceRuns(s, ev("a", "node_started", "gen", "第 2/2 次尝试")).runs.a.nodes.gen.progress).toBeNull();
  });

  it("settles every node from the reply when events were missed", () => {
    const s = play(
      submit("a"),
      ev("a", "node_started", "load", "第 1/1 次尝试"),
      { kind: "replied", outcome: {
        executionId: "a", status: "failed", error: "工作流执行失败", elapsedMs: 40, nodes: [
          result("load", "succeeded", { outputs: { image: "/in.png" } }),
          result("show", "succeeded", { cached: true }),
          result("gen", "failed", { error: "节点任务崩溃：boom" }),
        ],
      } },
    );
    const run = s.runs.a;
    expect(run.end).toEqual({ status: "failed", error: "工作流执行失败", elapsedMs: 40 });
    expect(run.nodes.load).toMatchObject({ status: "succeeded", progress: 1, outputs: { image: "/in.png" } });
    expect(run.nodes.show).toMatchObject({ status: "cached", message: "命中缓存" });
    expect(run.nodes.gen).toMatchObject({ status: "failed", message: "节点任务崩溃：boom" });
  });

  it("shows a waiting run only once the running one has ended or it starts", () => {
    let s = play(submit("a"), ev("a", "run_started", "", "开始运行"), submit("b"));
    expect(s.shown).toBe("a");
    expect(s.runs.b.started).toBe(false);
    s = reduceRuns(s, ev("b", "run_started", "", "开始运行"));
    expect(s.shown).toBe("b");
    // A refusal ends the run with the text unchanged.
    s = play(submit("c"), { kind: "refused", executionId: "c", error: "工作流校验未通过：x" });
    expect(s.runs.c.end).toEqual({ status: "refused", error: "工作流校验未通过：x" });
    // It belongs to the graph it refused: a change of the graph takes it away, a finished run stays.
    expect(reduceRuns(s, { kind: "dropRefusal" })).toEqual({ runs: {}, shown: null, cards: null });
    const done = reduceRuns(play(submit("d")), { kind: "replied", outcome: { executionId: "d", status: "succeeded", nodes: [], elapsedMs: 1 } });
    expect(reduceRuns(done, { kind: "dropRefusal" })).toBe(done);
  });

  it("shows a run submitted elsewhere from its start to its last event, the cards staying on the page's own run", () => {
    let s = play(
      submit("a"),
      ev("a", "node_succeeded", "gen", "完成", { outputs: { image: "/a.png" } }),
      { kind: "replied", outcome: { executionId: "a", status: "succeeded", nodes: [], elapsedMs: 1 } },
      // A run whose start this page did not see stays unknown.
      ev("late", "run_finished", "", "工作流执行完成"),
      ev("m", "run_started", "", "开始运行", { tMs: 100 }),
    );
    expect(Object.keys(s.runs)).toEqual(["a", "m"]);
    expect(s.runs.m).toMatchObject({ outside: true, started: true, end: null, label: "外部提交的运行" });
    expect([s.shown, s.cards]).toEqual(["m", "a"]);
    s = reduceRuns(s, { kind: "outputs", nodeId: "gen", outputs: { text: "新" } });
    expect(s.runs.a.nodes.gen.outputs).toEqual({ image: "/a.png", text: "新" });
    for (const [message, status] of [["工作流执行完成", "succeeded"], ["工作流已取消", "cancelled"], ["工作流执行失败", "failed"]]) {
      const ended = reduceRuns(s, ev("m", "run_finished", "", message, { tMs: 140 }));
      expect(ended.runs.m.end).toEqual({ status, elapsedMs: 40 });
      expect(ended.runs.m.log.map((e) => e.kind)).toEqual(["run_started", "run_finished"]);
    }
    // The page's next run waits behind it and takes both once it starts.
    s = reduceRuns(s, submit("b"));
    expect([s.shown, s.cards]).toEqual(["m", "a"]);
    s = reduceRuns(s, ev("b", "run_started", "", "开始运行"));
    expect([s.shown, s.cards]).toEqual(["b", "b"]);
  });

  it("keeps GPU samples of its own running runs only", () => {
    const sample = (executionId: string, tMs: number) => ({ kind: "sample" as const, sample: { executionId, tMs, usedMib: 100, totalMib: 8000, utilPct: 3 } });
    let s = play(submit("a"), sample("a", 1), sample("other", 2), sample("a", 3));
    expect(s.runs.a.samples.map((x) => x.tMs)).toEqual([1, 3]);
    s = reduceRuns(s, { kind: "replied", outcome: { executionId: "a", status: "succeeded", nodes: [], elapsedMs: 1 } });
    expect(reduceRuns(s, sample("a", 9)).runs.a.samples).toHaveLength(2);
  });
});

// The flow editor page against a mock bridge: the working graph kept across
// a visit to another page and across a restart, the question before a save
// replaces another workflow, the texts of an empty canvas (and its run,
// refused without a call) and of an unknown estimate, refused number entries, statuses that clear, and runs: the call,
// the live cards, the log, cancel and the estimate asked again.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EMPTY_ESTIMATE, editorBackend } from "../testing/editorBackend";
import { click, dblclick, flush, mount as mountNode, typeInto, wait, type Mounted } from "../testing/render";
import { T, fmt } from "../text/texts";
import { FlowEditor } from "./FlowEditor";
import { TYPES, nodeType, port } from "../testing/flowFixtures";
import type { FlowDoc, GraphEstimate, RunEvent, RunOutcome } from "../bridge/flowRecords";
import { forgetRuns } from "./run/useFlowRun";
import { WORKING_KEY, flushWorking, forgetWorking, keepWorking } from "./workingGraph";

const DILATE = nodeType("mask:mask.dilate", {
  title: "膨胀", category: "蒙版", inputs: [port("mask", "image", true)], outputs: [port("mask", "image", true)],
  params: { type: "object", properties: { radius: { type: "integer", title: "膨胀半径（像素）", default: 4, minimum: 1, maximum: 64 } } },
});
const UNKNOWN_ESTIMATE: GraphEstimate = { ...EMPTY_ESTIMATE, unknown: 1, cpuCount: 1 };

function backend(stored: string | null = null) {
  const { b, settings } = editorBackend({
    types: [...TYPES, DILATE],
    graphs: ["旧流程"],
    estimate: UNKNOWN_ESTIMATE,
    settings: stored === null ? {} : { [WORKING_KEY]: stored },
  });
  b.on("flow_save_graph", (a) => `/data/flows/${String(a!.name).trim()}.json`);
  return { b, settings };
}

// Every page is taken down after its test, so that no timer of it reaches the next test's bridge.
let live: Mounted[] = [];
async function mount(node: Parameters<typeof mountNode>[0]) {
  const m = await mountNode(node);
  live.push(m);
  return m;
}

const place = (m: Mounted, key: string) => dblclick(m, `[data-palette-type="${key}"]`);

const cards = (m: Mounted) => [...m.container.querySelectorAll<HTMLElement>(".vx-node")].map((e) => e.dataset.nodeId);

describe("flow editor page", () => {
  beforeEach(() => {
    forgetWorking();
    forgetRuns();
  });
  afterEach(async () => {
    for (const m of live) await m.unmount().catch(() => {});
    live = [];
    forgetWorking();
    vi.restoreAllMocks();
  });

  it("keeps the working graph while the user is on another page, and writes it into the settings", async () => {
    const { settings } = backend();
    let m = await mount(<FlowEditor />);
    await place(m, "tts:tts.synthesize");
    await typeInto(m, "[data-field=graph-name]", "草稿");
    expect(cards(m)).toEqual(["tts_synthesize_1"]);
    await m.unmount();
    await flush();
    const kept = JSON.parse(settings.get(WORKING_KEY)!);
    expect([kept.name, kept.current, kept.dirty, kept.doc.graph.nodes.map((n: { id: string }) => n.id)])
      .toEqual(["草稿", "", true, ["tts_synthesize_1"]]);

    m = await mount(<FlowEditor />);
    expect(cards(m)).toEqual(["tts_synthesize_1"]);
    expect(m.container.querySelector<HTMLInputElement>("[data-field=graph-name]")!.value).toBe("草稿");
    expect(m.text("[data-field=dirty]")).toBe(T.flowUnsaved);
    // Coming back within the same page load is no restore worth a word.
    expect(m.text("[data-field=flow-status]")).toBeNull();
  });

  it("still writes after a flush that had nothing to write", async () => {
    const { settings } = backend();
    await flushWorking();
    const doc: FlowDoc = { graph: { nodes: [], edges: [] }, positions: {}, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: null };
    keepWorking(() => ({ name: "后来", current: "", dirty: true, doc }));
    await flushWorking();
    expect(JSON.parse(settings.get(WORKING_KEY)!).name).toBe("后来");
  });

  it("offers the unsaved graph of the last start again, and ignores a stored value it cannot read", async () => {
    const doc: FlowDoc = {
      graph: { nodes: [{ id: "p1", type: "prompt:text.optimize", params: {}, enabled: true, retries: 0, timeout_ms: null }], edges: [] },
      positions: { p1: [40, 40] }, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: { x: 5, y: 6, zoom: 0.5 },
    };
    backend(JSON.stringify({ name: "", current: "旧流程", dirty: true, doc }));
    let m = await mount(<FlowEditor />);
    expect(cards(m)).toEqual(["p1"]);
    expect(m.text("[data-field=flow-status]")).toBe(T.flowRestored);
    expect(m.text("[data-field=dirty]")).toBe(T.flowUnsaved);
    await m.unmount();

    for (const bad of ["{not json", JSON.stringify({ name: 1 }), JSON.stringify({ name: "", current: "", dirty: true, doc: {} })]) {
      forgetWorking();
      backend(bad);
      m = await mount(<FlowEditor />);
      expect(cards(m)).toEqual([]);
      expect(m.text("[data-field=flow-status]")).toBeNull();
      await m.unmount();
    }
  });

  it("does not let a late answer about the last start replace what the user began meanwhile", async () => {
    const doc: FlowDoc = {
      graph: { nodes: [{ id: "old", type: "prompt:text.optimize", params: {}, enabled: true, retries: 0, timeout_ms: null }], edges: [] },
      positions: {}, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: null,
    };
    const { b } = backend();
    let answer: (v: string) => void = () => {};
    b.on("get_setting", () => new Promise<string>((r) => (answer = r)));
    const m = await mount(<FlowEditor />);
    await typeInto(m, "[data-field=graph-name]", "新名字");
    await act(async () => answer(JSON.stringify({ name: "旧的", current: "", dirty: true, doc })));
    await flush();
    expect(cards(m)).toEqual([]);
    expect(m.container.querySelector<HTMLInputElement>("[data-field=graph-name]")!.value).toBe("新名字");
  });

  it("asks before a save replaces another saved workflow", async () => {
    const { b } = backend();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const m = await mount(<FlowEditor />);
    await place(m, "prompt:text.optimize");
    await typeInto(m, "[data-field=graph-name]", " 旧流程 ");
    await click(m, "[data-action=save]");
    expect(confirm).toHaveBeenCalledWith(fmt(T.flowOverwriteConfirm, "旧流程"));
    expect(b.callsOf("flow_save_graph")).toHaveLength(0);

    confirm.mockReturnValue(true);
    await click(m, "[data-action=save]");
    expect(b.callsOf("flow_save_graph")).toHaveLength(1);
    expect(m.text("[data-field=flow-status]")).toBe(`${T.flowSaved}/data/flows/旧流程.json`);
    // Saving again under its own name asks nothing.
    confirm.mockClear();
    await click(m, "[data-action=save]");
    expect(confirm).not.toHaveBeenCalled();
    expect(b.callsOf("flow_save_graph")).toHaveLength(2);
    // A new name that no workflow has asks nothing either.
    await typeInto(m, "[data-field=graph-name]", "新的");
    await click(m, "[data-action=save]");
    expect(confirm).not.toHaveBeenCalled();
  });

  it("says the canvas is empty, waits for the validator, calls an estimate without samples unknown, and tells when both have answered", async () => {
    const { b } = backend();
    // The validator answers only when the test lets it, so "checking" is seen however slow the machine is.
    let answer: (issues: unknown[]) => void = () => {};
    b.on("flow_validate", () => new Promise((r) => (answer = r)));
    const m = await mount(<FlowEditor />);
    const checks = () => m.container.querySelector("[data-page=flow]")!.getAttribute("data-checks");
    expect(m.text("[data-field=issues-summary]")).toBe(T.flowCanvasEmpty);
    expect(m.text("[data-field=estimate-total]")).toBeNull();
    expect(b.callsOf("flow_validate")).toHaveLength(0);
    expect(checks()).toBe("settled");
    // Its run is refused without starting, and the log says why.
    await click(m, "[data-action=run]");
    expect(b.callsOf("flow_run")).toHaveLength(0);
    expect(m.text("[data-field=run-refusal]")).toBe(T.flowRunEmpty);
    expect([...m.container.querySelectorAll(".vx-run-log li")].map((li) => li.textContent)).toEqual([T.flowRunEmpty]);
    await place(m, "prompt:text.optimize");
    expect(m.text("[data-field=run-refusal]")).toBeNull();
    expect(m.text("[data-field=issues-summary]")).toBe(T.flowChecking);
    expect(checks()).toBe("pending");
    for (let i = 0; i < 250 && b.callsOf("flow_validate").length === 0; i++) await wait(20);
    await wait(50);
    // The estimate has answered, the validator not yet.
    expect(m.text("[data-field=estimate-total]")).toBe("预计总耗时：未知");
    expect([m.text("[data-field=issues-summary]"), checks()]).toEqual([T.flowChecking, "pending"]);
    answer([]);
    await wait(50);
    expect([m.text("[data-field=issues-summary]"), checks()]).toEqual([T.flowNoIssues, "settled"]);
    // A changed graph is pending again until its own answers are in.
    await place(m, "prompt:text.optimize");
    expect(checks()).toBe("pending");
  });

  it("refuses a number outside the schema's bounds with the reason, and keeps the stored value", async () => {
    backend();
    const m = await mount(<FlowEditor />);
    await place(m, "mask:mask.dilate");
    const box = '[data-param="radius"] input';
    for (const [typed, why] of [["-5", "不能小于 1"], ["65", "不能大于 64"], ["2.5", "请输入整数"]]) {
      await typeInto(m, box, typed);
      expect([typed, m.text('[data-param="radius"] [data-field=param-error]')]).toEqual([typed, why]);
      expect(m.text('.vx-node [data-param-value="radius"] dd')).toBe("4");
    }
    await typeInto(m, box, "12");
    expect(m.text('[data-param="radius"] [data-field=param-error]')).toBeNull();
    expect(m.text('.vx-node [data-param-value="radius"] dd')).toBe("12");
  });

  it("offers expansion only on cards that expand, and clears a status when the next action starts", async () => {
    const { b } = backend();
    b.on("flow_expand_spec", () => {
      throw "展开失败";
    });
    const m = await mount(<FlowEditor />);
    await place(m, "prompt:text.optimize");
    expect(m.container.querySelector("[data-action=inspect-expand]")).toBeNull();
    expect(m.container.querySelector(".vx-node [data-action=expand]")).toBeNull();
    await place(m, "tts:tts.synthesize");
    await click(m, "[data-action=inspect-expand]");
    expect(m.text("[data-field=flow-status]")).toBe("展开失败");
    await place(m, "prompt:text.optimize");
    expect(m.text("[data-field=flow-status]")).toBeNull();
  });

  it("runs the graph: listens before the call, shows its own events on the cards and the log, settles by the reply", async () => {
    const { b } = backend();
    let reply!: (o: RunOutcome) => void;
    b.on("flow_run", () => new Promise<RunOutcome>((r) => (reply = r))).on("flow_cancel", () => null);
    const m = await mount(<FlowEditor />);
    await place(m, "core:audio");
    await place(m, "core:preview");
    await wait(300);
    const estimatesBefore = b.callsOf("flow_estimate").length;
    await click(m, "[data-action=run]");
    const calls = b.calls.map((c) => (c.cmd === "plugin:event|listen" ? c.args!.event : c.cmd));
    expect(calls.indexOf("flow://event")).toBeLessThan(calls.indexOf("flow_run"));
    expect(calls.indexOf("flow://hw")).toBeLessThan(calls.indexOf("flow_run"));
    const args = b.callsOf("flow_run")[0]!;
    const id = args.executionId as string;
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect([args.label, args.targets, args.refresh]).toEqual(["未命名工作流", null, false]);
    expect((args.graph as { nodes: { id: string }[] }).nodes.map((n) => n.id)).toEqual(["audio_1", "preview_1"]);

    const send = (e: Partial<RunEvent>) =>
      act(async () => b.deliver("flow://event", { tMs: Date.now(), executionId: id, nodeId: "", nodeType: "", message: "", ...e }));
    await send({ kind: "run_started", message: "开始运行" });
    await send({ kind: "node_started", nodeId: "audio_1", message: "第 1/1 次尝试" });
    await send({ kind: "node_log", nodeId: "audio_1", progress: 0.5 });
    await send({ kind: "node_failed", executionId: "someone-else", nodeId: "preview_1", message: "别人的" });
    const card = (n: string, f: string) => m.text(`[data-node-id=${n}] [data-field=${f}]`);
    expect([card("audio_1", "node-status"), card("audio_1", "node-message")]).toEqual(["运行中", "第 1/1 次尝试"]);
    expect(m.container.querySelector<HTMLProgressElement>("[data-node-id=audio_1] progress")!.value).toBe(0.5);
    expect(card("preview_1", "node-run")).toBeNull();
    expect(m.text("[data-field=run-active]")).toMatch(/^运行中：未命名工作流（/);
    await click(m, "[data-action=run-cancel]");
    expect(b.callsOf("flow_cancel")).toEqual([{ executionId: id }]);

    // The preview's success event was missed: the reply settles it.
    await act(async () => reply({
      executionId: id, status: "succeeded", elapsedMs: 30, nodes: [
        { nodeId: "audio_1", nodeType: "core:audio", status: "succeeded", outputs: { audio: "/in.wav" }, attempts: 1, elapsedMs: 10, cached: false },
        { nodeId: "preview_1", nodeType: "core:preview", status: "succeeded", outputs: { out: "/in.wav" }, attempts: 1, elapsedMs: 1, cached: true },
      ],
    }));
    await send({ kind: "run_finished", message: "工作流执行完成" });
    await flush();
    expect([card("audio_1", "node-status"), card("preview_1", "node-status")]).toEqual(["完成", "命中缓存"]);
    expect(m.container.querySelector("[data-node-id=preview_1] [data-output=out] audio")).not.toBeNull();
    expect([...m.container.querySelectorAll(".vx-run-log li")].map((l) => l.textContent))
      .toEqual(["开始运行", "audio_1 第 1/1 次尝试", "audio_1 ", "工作流执行完成"]);
    expect(m.text("[data-field=run-active]")).toBeNull();
    await wait(300);
    expect(b.callsOf("flow_estimate").length).toBeGreaterThan(estimatesBefore);
  });

  it("runs to one card with the cache ignored, and shows a refusal unchanged", async () => {
    const { b } = backend();
    const refusal = "显存不足，已拒绝启动：\n需要 20 GB，空闲 1 GB";
    b.on("flow_run", () => Promise.reject(refusal));
    const m = await mount(<FlowEditor />);
    await place(m, "core:audio");
    await place(m, "core:preview");
    await typeInto(m, "[data-field=graph-name]", "配音");
    await click(m, "[data-field=run-refresh]");
    await click(m, "[data-node-id=audio_1] [data-action=run-to]");
    expect(b.callsOf("flow_run").map((a) => [a!.label, a!.targets, a!.refresh])).toEqual([["配音", ["audio_1"], true]]);
    expect(m.text("[data-field=run-refusal]")).toBe(refusal);
    expect(m.text(".vx-run-log [data-kind=error]")).toBe(refusal);
  });
});

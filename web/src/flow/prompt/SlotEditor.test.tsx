// The slot editor: the target each card asks for, the slots it reads, an
// edit through a mock bridge (request, stored parameter, replaced outputs,
// failure text, hidden when blank), and on a run card of the editor page the
// slots output left out of the output list while the editor shows it.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { editorBackend } from "../../testing/editorBackend";
import { MockBridge } from "../../testing/mockBridge";
import { click, dblclick, mount } from "../../testing/render";
import { type Canvas, emptyCanvas } from "../canvas";
import { EditorContext, type EditorActions } from "../editorContext";
import { FlowEditor } from "../FlowEditor";
import { PROMPT, TYPES } from "../../testing/flowFixtures";
import { RunContext } from "../run/runContext";
import type { GraphNode, RunOutcome } from "../../bridge/flowRecords";
import { forgetWorking } from "../workingGraph";
import { SlotEditor } from "./SlotEditor";
import { cardSlots, slotTarget } from "./slots";
import { SLOT_KEYS, type Slots } from "../../bridge/records";

describe("slot target", () => {
  it.each([
    ["prompt:image.optimize", { mode: "av" }, "image"],
    ["prompt:text.optimize", { mode: "i2v" }, "video_motion"],
    ["prompt:text.optimize", { mode: "av" }, "video_av"],
    ["prompt:text.optimize", { mode: "av_i2v" }, "video_motion_av"],
    ["prompt:text.optimize", { mode: "t2v" }, "video"],
    ["prompt:text.optimize", {}, "video"],
    ["prompt:text.optimize", { mode: "I2V" }, "video"],
    ["prompt:text.optimize", { mode: 3 }, "video"],
    ["prompt:text.optimize", { mode: "constructor" }, "video"],
    ["prompt:edit.optimize", { mode: "i2v" }, "video_motion"],
  ])("%s with %j renders for %s", (type, params, want) => {
    expect(slotTarget(type, params)).toBe(want);
  });

  it("reads the answer's slots first, then the parameter's, and nothing from bad text", () => {
    const full = Object.fromEntries(SLOT_KEYS.map((k) => [k, ""]));
    expect(cardSlots({ slots: { shot: "近景", x: 1 } }, { slots: '{"shot":"远景"}' })).toEqual({ ...full, shot: "近景" });
    expect(cardSlots(undefined, { slots: '{"shot":"远景","style":7}' })).toEqual({ ...full, shot: "远景" });
    for (const bad of ["", "not json", "[1]", "null"]) expect(cardSlots(undefined, { slots: bad })).toBeNull();
  });
});

const SLOTS = Object.fromEntries(SLOT_KEYS.map((k) => [k, `${k}-old`])) as Slots;

async function editor(node: GraphNode, outputs: Record<string, unknown>) {
  let canvas: Canvas = { ...emptyCanvas(), nodes: [node] };
  const patched: Record<string, unknown>[] = [];
  const actions = { edit: (f: (c: Canvas) => Canvas) => (canvas = f(canvas)) } as unknown as EditorActions;
  const ranTo: string[] = [];
  const run = { nodes: { [node.id]: { status: "succeeded" as const, progress: 1, message: "", outputs } },
    runTo: (id: string) => void ranTo.push(id), setOutputs: (_: string, o: Record<string, unknown>) => void patched.push(o) };
  const m = await mount(
    <EditorContext.Provider value={actions}>
      <RunContext.Provider value={run}><SlotEditor node={node} /></RunContext.Provider>
    </EditorContext.Provider>,
  );
  const change = async (slot: string, value: string) => {
    const input = m.container.querySelector<HTMLInputElement>(`[data-slot=${slot}] input, [data-slot=${slot}] textarea`)!;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
      set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  return { m, change, canvas: () => canvas, patched, ranTo };
}

const card = (type: string, params = {}): GraphNode =>
  ({ id: "p1", type, params, enabled: true, retries: 0, timeout_ms: null });

describe("slot editor", () => {
  it("sends the slots with one replaced and keeps what comes back", async () => {
    const b = new MockBridge().install();
    const back = { ...SLOTS, shot: "特写" };
    b.on("render_optimized_prompt", () => ({ positive: "新提示词", negative: "blurry", slots: back }));
    const e = await editor(card("prompt:text.optimize", { mode: "i2v", text: "猫" }), { text: "旧", slots: SLOTS });
    const labels = [...e.m.container.querySelectorAll("[data-slot] > span")].map((x) => x.textContent);
    expect(labels).toEqual(["风格", "景别", "服化道", "内容", "运镜", "光影", "环境", "声音", "配乐", "台词"]);
    expect(e.m.container.querySelector("[data-slot=dialogue] textarea")!.getAttribute("rows")).toBe("2");

    await e.change("shot", "特写");
    expect(b.callsOf("render_optimized_prompt")).toEqual([
      { params: { slots: { ...SLOTS, shot: "特写" }, target: "video_motion" } },
    ]);
    expect(JSON.parse(e.canvas().nodes[0].params.slots as string)).toEqual(back);
    expect(e.patched).toEqual([{ text: "新提示词", negative: "blurry", slots: back }]);

    // Leaving a slot unchanged asks nothing.
    await e.change("style", SLOTS.style);
    expect(b.callsOf("render_optimized_prompt")).toHaveLength(1);
  });

  it("shows the worker's failure and stores nothing", async () => {
    const b = new MockBridge().install();
    b.on("render_optimized_prompt", () => {
      throw "prompt worker 未返回有效结果";
    });
    const e = await editor(card("prompt:image.optimize"), { slots: SLOTS });
    await e.change("dialogue", "你好\n再见");
    expect(b.callsOf("render_optimized_prompt")[0]).toMatchObject({ params: { target: "image" } });
    expect(e.m.text("[data-field=slot-error]")).toBe("prompt worker 未返回有效结果");
    expect(e.canvas().nodes[0].params.slots).toBeUndefined();
  });

  it("asks for a new optimisation by emptying the slots parameter and running the card", async () => {
    new MockBridge().install();
    const e = await editor(card("prompt:text.optimize", { slots: JSON.stringify(SLOTS) }), { slots: SLOTS });
    await act(async () => e.m.container.querySelector<HTMLElement>("[data-action=reoptimize]")!.click());
    expect(e.canvas().nodes[0].params.slots).toBe("");
    expect(e.ranTo).toEqual(["p1"]);
  });

  it("hides itself when the ten slots are blank, even with quality and negative set", async () => {
    new MockBridge().install();
    const blank = { ...Object.fromEntries(SLOT_KEYS.map((k) => [k, " \n"])), quality: "8k", negative: "blurry" };
    const e = await editor(card("prompt:text.optimize"), { slots: blank });
    expect(e.m.container.querySelector("[data-field=slot-editor]")).toBeNull();
  });
});

describe("prompt card after a run", () => {
  afterEach(() => forgetWorking());

  it.each([
    ["filled slots show in the editor only", SLOTS, true],
    ["blank slots stay in the output list", { ...SLOTS, ...Object.fromEntries(SLOT_KEYS.map((k) => [k, ""])) }, false],
  ])("%s", async (_, slots, editing) => {
    const { b } = editorBackend({ types: TYPES });
    const m = await mount(<FlowEditor />);
    await dblclick(m, `[data-palette-type="${PROMPT.key}"]`);
    const card = m.container.querySelector<HTMLElement>(".vx-node")!;
    b.on("flow_run", (a): RunOutcome => ({
      executionId: a!.executionId as string, status: "succeeded", elapsedMs: 5, nodes: [{
        nodeId: card.dataset.nodeId!, nodeType: PROMPT.key, status: "succeeded", outputs: { text: "一只猫", slots },
        attempts: 1, elapsedMs: 5, cached: false,
      }],
    }));
    await click(m, "[data-action=run]");
    expect(card.querySelector("[data-output=text]")!.textContent).toBe("一只猫");
    expect(card.querySelector("[data-field=slot-editor]") !== null).toBe(editing);
    expect(card.querySelector("[data-output=slots]") !== null).toBe(!editing);
    await m.unmount();
  });
});

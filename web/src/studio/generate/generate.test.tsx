// The studio's generation panel against a mock bridge: a generator's
// document read into a form (and refused when it cannot run), the form's
// values laid over the stored params in the run, and the task list's image
// polling and speech results.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TTS, nodeType, port } from "../../testing/flowFixtures";
import type { FlowDoc, Graph } from "../../bridge/flowRecords";
import { MockBridge } from "../../testing/mockBridge";
import { click, flush, mount, type Mounted } from "../../testing/render";
import { T } from "../../text/texts";
import { GeneratePanel } from "./GeneratePanel";
import { parseGenerator } from "./generator";
import { TaskList } from "./TaskList";
import { clock, imageRequest, resetTasks, speechRequest } from "./tasks";

const SAVE = nodeType("core:save_audio", { is_output: true, inputs: [port("audio", "audio", true)], outputs: [port("path", "audio")] });
const TYPES = [TTS, SAVE];

const doc = (exposed: Record<string, string[]>): FlowDoc => ({
  graph: {
    nodes: [
      { id: "tts", type: "tts:tts.synthesize", params: { text: "旧文本", model: "cosyvoice3", voice: "甲" }, enabled: true, retries: 0, timeout_ms: null },
      { id: "out", type: "core:save_audio", params: {}, enabled: true, retries: 0, timeout_ms: null },
    ],
    edges: [{ from: "tts", from_port: "audio", to: "out", to_port: "audio" }],
  },
  positions: {}, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed, viewport: null,
});

describe("generator document", () => {
  it.each([
    ["not json", T.genBadDoc],
    ["[]", T.genBadDoc],
    [JSON.stringify({ graph: { nodes: [{ id: 1 }], edges: [] } }), T.genBadDoc],
    [JSON.stringify({ ...doc({}), graph: { nodes: [{ id: "x", type: "ghost:op" }], edges: [] } }), "生成器用到了没有的节点类型「ghost:op」"],
  ])("%s is refused with %s", (text, error) => {
    expect(parseGenerator(text, TYPES)).toEqual({ error });
  });

  it("offers the pins of nodes and params that still exist, in graph order", () => {
    const r = parseGenerator(JSON.stringify(doc({ out: ["nothing"], tts: ["voice", "text"], gone: ["text"] })), TYPES);
    expect("error" in r ? r : r.fields.map((f) => `${f.nodeId}.${f.field.name}`)).toEqual(["tts.voice", "tts.text"]);
  });
});

const generator = (exposed: Record<string, string[]>) => ({
  id: "g1", name: "配音生成器", doc: JSON.stringify(doc(exposed)), created_at: "", updated_at: "2026-12-16T10:00:00+00:00",
});

async function choose(m: { container: HTMLElement }, sel: string, value: string) {
  const el = m.container.querySelector<HTMLSelectElement | HTMLInputElement>(sel)!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
  await flush();
}

describe("素材生成", () => {
  it("runs the generator's graph with the form's values over the stored params and shows the output", async () => {
    const b = new MockBridge()
      .on("generator_list", () => [generator({ tts: ["text", "voice"] })])
      .on("flow_list_node_types", () => TYPES)
      .on("trained_voice_list", () => [{ name: "乙", backend: "indextts", createdAt: "", steps: null, samples: null, tensors: null, cond: null }])
      .on("flow_run", (a) => ({
        executionId: a!.executionId, status: "succeeded", elapsedMs: 5,
        nodes: [
          { nodeId: "tts", nodeType: "tts:tts.synthesize", status: "succeeded", outputs: { audio: "/o/tts.wav" }, attempts: 1, elapsedMs: 1, cached: false },
          { nodeId: "out", nodeType: "core:save_audio", status: "succeeded", outputs: { path: "/o/final.wav" }, attempts: 1, elapsedMs: 1, cached: false },
        ],
      }))
      .install();
    const grab = vi.fn();
    const m = await mount(<GeneratePanel grab={grab} />);
    await choose(m, "[data-field=generator-pick]", "g1");
    const params = [...m.container.querySelectorAll<HTMLElement>("[data-field=generator-form] [data-param]")].map((e) => e.dataset.param);
    expect(params).toEqual(["text", "voice"]);
    const voices = [...m.container.querySelectorAll("[data-param=voice] option")].map((o) => o.textContent);
    expect(voices).toEqual([T.voiceNone, "乙（indextts）", "甲（不在音色库中）"]);

    await choose(m, "[data-param=text] input", "新文本");
    await choose(m, "[data-param=voice] select", "乙");
    await click(m, "[data-action=generate]");
    const run = b.callsOf("flow_run")[0] as { graph: Graph; label: string; targets: null };
    expect(run.label).toBe("配音生成器");
    expect(run.graph.nodes[0].params).toEqual({ text: "新文本", model: "cosyvoice3", voice: "乙" });
    expect(run.graph.edges).toHaveLength(1);
    // Only the output node's file is offered, and it drags as a sound.
    const items = [...m.container.querySelectorAll<HTMLElement>("[data-field=generate-outputs] [data-output]")];
    expect(items.map((e) => [e.dataset.output, e.dataset.shown])).toEqual([["out.path", "audio"]]);
    await act(async () => items[0].dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(grab.mock.calls[0][1]).toEqual({ path: "/o/final.wav", name: "final.wav", kind: "audio" });
    await m.unmount();
  });

  it("shows why a generator cannot run instead of a form", async () => {
    new MockBridge()
      .on("generator_list", () => [{ ...generator({}), doc: "{" }])
      .on("flow_list_node_types", () => TYPES)
      .install();
    const m = await mount(<GeneratePanel grab={() => {}} />);
    await choose(m, "[data-field=generator-pick]", "g1");
    expect(m.text("[data-field=generate-error]")).toBe(T.genBadDoc);
    expect(m.container.querySelector("[data-action=generate]")).toBeNull();
    await m.unmount();
  });
});

describe("task list", () => {
  // The poll's timer calls, played by hand.
  let waiting: { f: () => void; ms: number }[] = [];
  const later = clock.later;
  beforeEach(() => {
    resetTasks();
    waiting = [];
    clock.later = (f, ms) => void waiting.push({ f, ms });
  });
  afterEach(() => void (clock.later = later));

  it("builds the requests with their fixed values and defaults", () => {
    expect(imageRequest("猫")).toEqual({ prompt: "猫", width: 1024, height: 1024, steps: 4, cfg_scale: 1, count: 1 });
    expect(imageRequest("猫", 512, Number.NaN)).toMatchObject({ width: 512, height: 1024 });
    expect(speechRequest("你好", " ")).toEqual({ text: "你好", voice: "default", speed: 1 });
  });

  const start = (m: Mounted) => click(m, "[data-action=task-start]");
  const second = async () => {
    const due = waiting;
    waiting = [];
    expect(due.map((d) => d.ms)).toEqual(due.map(() => 1000));
    await act(async () => due.forEach((d) => d.f()));
    await flush();
  };

  it("asks for an image task's state once a second until it completes or fails", async () => {
    const answers = [
      { taskId: "t1", status: "running", phase: "启动中", images: [], error: null },
      { taskId: "t1", status: "completed", phase: "完成", images: [{ path: "/o/img.png", width: 8, height: 8, seed: 1 }], error: null },
      { taskId: "t2", status: "failed", phase: "", images: [], error: null },
    ];
    let asked = 0;
    const b = new MockBridge()
      .on("generate_image", (a) => ({ ...answers[0], taskId: (a!.params as { prompt: string }).prompt === "猫" ? "t1" : "t2" }))
      .on("get_image_status", (a) => (a!.taskId === "t1" ? answers[++asked > 1 ? 1 : 0] : answers[2]))
      .install();
    const m = await mount(<TaskList grab={() => {}} />);
    await choose(m, "[data-field=task-text]", "猫");
    await start(m);
    expect(b.callsOf("generate_image")).toEqual([{ params: imageRequest("猫") }]);
    expect(b.callsOf("get_image_status")).toHaveLength(0);
    await second();
    expect(m.text("[data-task='1'] [data-field=task-state]")).toBe(T.taskRunning);
    await second();
    expect(m.text("[data-task='1'] [data-field=task-state]")).toBe(T.taskCompleted);
    expect(m.container.querySelector("[data-task='1'] img")!.getAttribute("src")).toContain(encodeURIComponent("/o/img.png"));
    await second();
    expect(b.callsOf("get_image_status")).toHaveLength(2);

    await choose(m, "[data-field=task-text]", "狗");
    await start(m);
    await second();
    expect(m.text("[data-task='2'] [data-field=task-state]")).toBe(T.taskFailed);
    expect(m.text("[data-task='2'] [data-field=task-error]")).toBe("图像生成失败");
    await m.unmount();
  });

  it("shows a speech task's audio path and its length in seconds", async () => {
    const b = new MockBridge()
      .on("synthesize_tts", () => ({ task_id: "s", audio_path: "/o/say.wav", duration_ms: 2500, error: null }))
      .install();
    const m = await mount(<TaskList grab={() => {}} />);
    await choose(m, "[data-field=task-kind]", "speech");
    await choose(m, "[data-field=task-text]", "你好");
    await start(m);
    expect(b.callsOf("synthesize_tts")).toEqual([{ params: { text: "你好", voice: "default", speed: 1 } }]);
    expect(m.text("[data-field=task-audio]")).toBe("/o/say.wav");
    expect(m.text("[data-field=task-seconds]")).toBe("2.5 秒");
    await m.unmount();
  });
});

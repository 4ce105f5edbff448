// The editor's working copy against flow documents, the edge rules it
// applies while connecting, deletions put back by undo, and the staleness of
// painted masks.
import { describe, expect, it } from "vitest";
import {
  type Canvas, type Removal, addNode, appliedSize, canvasToDoc, checkEdge, connect, docToCanvas, maskIsStale,
  removeElements, restoreRemoval, setParam,
} from "./canvas";
import { pushUndo, UNDO_DEPTH } from "../undo";
import { nodeType, port, TYPES } from "../testing/flowFixtures";
import type { FlowDoc, NodeType } from "../bridge/flowRecords";

const DOC: FlowDoc = {
  graph: {
    nodes: [
      { id: "a", type: "core:audio", params: { path: "/m/a.wav" }, enabled: true, retries: 0, timeout_ms: null },
      { id: "t", type: "tts:tts.synthesize", params: { text: "你好", model: "cosyvoice3" }, enabled: false, device: "cpu", retries: 2, timeout_ms: 0 },
    ],
    edges: [
      { from: "a", from_port: "audio", to: "t", to_port: "ref_audio" },
      { from: "a", from_port: "audio", to: "t", to_port: "ref_audio" },
    ],
  },
  positions: { a: [10, 20.5], ghost: [1, 2] },
  sizes: { a: [300, 0], t: [-5, 120], ghost: [9, 9] },
  maskBases: { ghost: "/m/x.png" },
  groups: [{ id: "g", title: "组", x: 0, y: 0, width: 10, height: 10 }],
  expandedFrom: {},
  exposed: { t: ["text"], a: [] },
  viewport: { x: -40, y: 12, zoom: 0.75 },
};

describe("document and canvas", () => {
  it("keeps every value through a round trip and places nodes without a position", () => {
    const c = docToCanvas(DOC);
    // Below the placed cards, not on top of them.
    expect(c.positions.t).toEqual([120, 241]);
    expect(c.edges.map((e) => e.id)).toEqual(["a.audio->t.ref_audio", "a.audio->t.ref_audio#2"]);
    const back = canvasToDoc(c);
    expect(back.graph).toEqual(DOC.graph);
    expect(Object.keys(back)).toEqual(["graph", "positions", "sizes", "maskBases", "groups", "expandedFrom", "exposed", "viewport"]);
    expect(back.positions).toEqual({ a: [10, 20.5], ghost: [1, 2], t: [120, 241] });
    expect(back.maskBases).toEqual({ ghost: "/m/x.png" });
    expect(back.groups).toEqual(DOC.groups);
    expect(back.viewport).toEqual({ x: -40, y: 12, zoom: 0.75 });
    // Only non-empty pinned lists are written.
    expect(back.exposed).toEqual({ t: ["text"] });
    // Entries of ids outside the graph survive; unknown dimensions are 0.
    expect(back.sizes).toEqual({ a: [300, 0], t: [0, 120], ghost: [9, 9] });
    // The document given is not changed by editing the canvas.
    setParam(c, "a", "path", "/other.wav");
    expect(DOC.graph.nodes[0].params.path).toBe("/m/a.wav");
  });

  it("applies only positive sizes and stores only the sizes the user set", () => {
    const c = docToCanvas(DOC);
    expect(appliedSize(c, "a")).toEqual({ width: 300 });
    expect(appliedSize(c, "t")).toEqual({ height: 120 });
    expect(appliedSize(c, "nobody")).toEqual({});
    const added = addNode(c, nodeType("core:audio")).canvas;
    const doc = canvasToDoc(added);
    expect(doc.sizes.a).toEqual([300, 0]);
    expect(Object.values(doc.sizes).filter((s) => s[0] === 0 && s[1] === 0)).toHaveLength(1);
  });

  it("reads a document that has no viewport and no layout", () => {
    const c = docToCanvas({ ...DOC, positions: {}, sizes: {}, viewport: null });
    expect(c.viewport).toBeNull();
    expect(canvasToDoc(c).viewport).toBeNull();
    expect(c.positions).toEqual({ a: [120, 80], t: [420, 80] });
  });

  it("gives a new node its defaults, a free id and a free place", () => {
    const tts = TYPES.find((t) => t.key === "tts:tts.synthesize")!;
    let c = docToCanvas({ ...DOC, graph: { nodes: [], edges: [] } });
    const first = addNode(c, tts);
    c = first.canvas;
    const second = addNode(c, tts, [5, 6]);
    expect([first.id, second.id]).toEqual(["tts_synthesize_1", "tts_synthesize_2"]);
    const n = second.canvas.nodes[1];
    expect(n).toEqual({ id: "tts_synthesize_2", type: "tts:tts.synthesize", params: { text: "", model: "cosyvoice3" }, enabled: true, retries: 0, timeout_ms: null });
    expect(second.canvas.positions).toMatchObject({ tts_synthesize_1: [120, 80], tts_synthesize_2: [5, 6] });
    // Without a drop point a card steps off the one already near the spot asked for.
    const third = addNode(second.canvas, tts, undefined, [121, 79]);
    expect(third.canvas.positions[third.id]).toEqual([153, 111]);
  });
});

describe("edge rules", () => {
  const mk = (key: string, out: NodeType["outputs"], inp: NodeType["inputs"]) =>
    nodeType(key, { title: key, outputs: out, inputs: inp });
  const text = mk("w1:text", [port("o", "text", false, "文本")], []);
  const json = mk("w1:json", [port("o", "json", false, "数据")], [port("i", "json", false, "数据")]);
  const anyOut = mk("w1:any", [port("o", "any")], []);
  const img = mk("w1:img", [], [port("i", "image", false, "图")]);
  const anyIn = mk("w2:sink", [], [port("i", "any")]);
  const model1 = mk("w1:load", [port("o", "model", false, "模型")], [port("i", "model", false, "模型")]);
  const model2 = mk("w2:use", [], [port("i", "model", false, "模型")]);
  const lat1 = mk("w1:lat", [port("o", "latent", false, "潜空间")], []);
  const lat2 = mk("w2:lat", [], [port("i", "latent", false, "潜空间")]);
  const textIn = mk("w1:textin", [], [port("i", "text", false, "文本")]);

  const cases: [string, NodeType, NodeType, string, string?][] = [
    ["text into json", text, json, "ok"],
    ["json into text", json, textIn, "error", "类型不匹配：w1:json「数据」是 json，接不到 w1:textin「文本」的 text"],
    ["any output into an image input", anyOut, img, "error", "类型不匹配：w1:any「o」是 any，接不到 w1:img「图」的 image"],
    ["any output into any input", anyOut, anyIn, "ok"],
    ["a model across workers", model1, model2, "error", "模型句柄不能跨 worker：w1:load「模型」→ w2:use「模型」（句柄只在同一 worker 会话内有效）"],
    ["a model within a worker", model1, model1, "ok"],
    ["a model into any input elsewhere", model1, anyIn, "ok"],
    ["a latent across workers", lat1, lat2, "warning", "latent 跨 worker 传递（w1:lat → w2:lat）：会经由磁盘文件，速度较慢"],
  ];
  it.each(cases)("%s", (_, a, b, level, message) => {
    const v = checkEdge(a, "o", b, "i");
    expect(v.level).toBe(level);
    if (message) expect("message" in v && v.message).toBe(message);
  });

  it("names the available ports of a missing one", () => {
    expect(checkEdge(text, "x", img, "i")).toEqual({ level: "error", message: "w1:text 没有输出端口 x（可用：o）" });
    expect(checkEdge(text, "o", text, "i")).toEqual({ level: "error", message: "w1:text 没有输入端口 i（可用：无）" });
  });

  it("connects into an input once, replacing the earlier edge, and refuses bad edges", () => {
    const c = docToCanvas(DOC);
    const r = connect(c, TYPES, { from: "a", from_port: "audio", to: "t", to_port: "ref_audio" });
    expect("canvas" in r && r.canvas.edges.map((e) => e.to_port)).toEqual(["ref_audio"]);
    const bad = connect(c, TYPES, { from: "t", from_port: "audio", to: "t", to_port: "text" });
    expect(bad).toHaveProperty("error");
    const mismatch = connect(c, TYPES, { from: "a", from_port: "audio", to: "t", to_port: "text" });
    expect(mismatch).toEqual({ error: "类型不匹配：加载音频「音频」是 audio，接不到 语音合成「文本」的 text" });
  });
});

describe("deletions and undo", () => {
  // a → t → s, with settings, a size, a painted mask's base and pinned fields on t.
  const chain = (): Canvas => {
    const c = docToCanvas({
      ...DOC,
      graph: {
        nodes: [...DOC.graph.nodes, { id: "s", type: "tts:tts.synthesize", params: {}, enabled: true, retries: 0, timeout_ms: null }],
        edges: [DOC.graph.edges[0], { from: "t", from_port: "audio", to: "s", to_port: "ref_audio" }],
      },
      maskBases: { t: "/m/base.png" },
    });
    return c;
  };

  it("puts a card back with its settings, its place in every map and its edges", () => {
    const c = chain();
    const r = removeElements(c, ["t"])!;
    expect(r.canvas.nodes.map((n) => n.id)).toEqual(["a", "s"]);
    expect(r.canvas.edges).toEqual([]);
    for (const m of [r.canvas.positions, r.canvas.sizes, r.canvas.maskBases, r.canvas.exposed]) expect(m.t).toBeUndefined();
    const back = restoreRemoval(r.canvas, r.removal);
    expect(back.ids).toEqual(["t"]);
    expect(back.canvas).toEqual(c);
    // An edge deleted on its own comes back alone; nothing to delete is no step.
    const e = removeElements(c, [], [c.edges[1].id])!;
    expect(e.canvas.nodes).toEqual(c.nodes);
    expect(restoreRemoval(e.canvas, e.removal).canvas).toEqual(c);
    expect(removeElements(c, ["nobody"], ["nothing"])).toBeNull();
  });

  it("gives a card back a fresh id where a newer card took its own, and leaves an input taken since then", () => {
    const c = chain();
    const r = removeElements(c, ["t"])!;
    // A new card named t, and a new edge into s's input, while t was gone.
    let now = { ...r.canvas, nodes: [...r.canvas.nodes, { ...c.nodes[1], params: {} }], positions: { ...r.canvas.positions, t: [0, 0] as [number, number] } };
    now = { ...now, edges: [{ id: "a.audio->s.ref_audio", from: "a", from_port: "audio", to: "s", to_port: "ref_audio" }] };
    const back = restoreRemoval(now, r.removal);
    expect(back.ids).toEqual(["t_2"]);
    expect(back.canvas.nodes.find((n) => n.id === "t_2")!.params).toEqual({ text: "你好", model: "cosyvoice3" });
    expect(back.canvas.positions.t).toEqual([0, 0]);
    expect(back.canvas.positions.t_2).toEqual(c.positions.t);
    expect(back.canvas.exposed.t_2).toEqual(["text"]);
    expect(back.canvas.edges.map((e) => `${e.from}->${e.to}.${e.to_port}`)).toEqual(["a->t_2.ref_audio", "a->s.ref_audio"]);
  });

  it("undoes deletions newest first, as far back as the studio's undo", () => {
    let c: Canvas = chain();
    for (let i = 0; i < UNDO_DEPTH + 5; i++) c = addNode(c, TYPES[0], [i * 10, 0]).canvas;
    const full = c;
    let history: Removal[] = [];
    for (const n of full.nodes) {
      const r = removeElements(c, [n.id])!;
      c = r.canvas;
      history = pushUndo(history, r.removal);
    }
    expect(c.nodes).toEqual([]);
    expect(history.length).toBe(UNDO_DEPTH);
    for (const r of history) c = restoreRemoval(c, r).canvas;
    // The last UNDO_DEPTH cards deleted are back, with the edges among them.
    expect(c.nodes).toEqual(full.nodes.slice(-UNDO_DEPTH));
  });
});

describe("mask staleness", () => {
  const base: FlowDoc = {
    ...DOC,
    graph: {
      nodes: [
        { id: "img", type: "core:image", params: { path: "/p/one.png" }, enabled: true, retries: 0, timeout_ms: null },
        { id: "edit", type: "flux:image.local_edit", params: { mask: "/masks/m.png" }, enabled: true, retries: 0, timeout_ms: null },
      ],
      edges: [{ from: "img", from_port: "image", to: "edit", to_port: "image" }],
    },
    maskBases: { edit: "/p/one.png" },
  };
  it("flags the mask once the wired image changes, and not before", () => {
    const c = docToCanvas(base);
    expect(maskIsStale(c, "edit")).toBe(false);
    expect(maskIsStale(setParam(c, "img", "path", "/p/two.png"), "edit")).toBe(true);
    expect(maskIsStale({ ...c, edges: [] }, "edit")).toBe(true);
    // Without a painted mask there is nothing to be stale.
    expect(maskIsStale(setParam(setParam(c, "img", "path", "/p/two.png"), "edit", "mask", undefined), "edit")).toBe(false);
    expect(maskIsStale({ ...c, maskBases: {} }, "edit")).toBe(false);
  });
});

// Opening a speech card into its chain on the canvas and closing it again:
// layout, ids, rewiring, the collapse records and the refusals.
import { describe, expect, it } from "vitest";
import { docToCanvas, type Canvas } from "./canvas";
import { applyCollapse, applyExpansion, collapsibleCard, expandRefusal } from "./expand";
import { SPEECH_SPEC, TYPES } from "../testing/flowFixtures";
import type { FlowDoc } from "../bridge/flowRecords";

const node = (id: string, type: string, params = {}) => ({ id, type, params, enabled: true, retries: 0, timeout_ms: null });

function scene(extraEdges: FlowDoc["graph"]["edges"] = [], outAt: [number, number] = [800, 50]): Canvas {
  return docToCanvas({
    graph: {
      nodes: [node("src", "core:audio", { path: "/a.wav" }), node("p", "prompt:text.optimize"), node("C", "tts:tts.synthesize", { text: "", model: "cosyvoice3", prompt_text: "你好" }), node("out", "core:preview")],
      edges: [
        { from: "src", from_port: "audio", to: "C", to_port: "ref_audio" },
        { from: "p", from_port: "text", to: "C", to_port: "text" },
        { from: "C", from_port: "audio", to: "out", to_port: "media" },
        ...extraEdges,
      ],
    },
    positions: { src: [-400, 50], p: [-400, 250], C: [100, 50], out: outAt },
    sizes: { C: [260, 200] },
    maskBases: {}, groups: [], expandedFrom: {}, exposed: { C: ["text"] }, viewport: null,
  });
}

describe("card expansion", () => {
  it("lays the chain out beside the card, rewires its edges and records the card", () => {
    const before = scene();
    const r = applyExpansion(before, TYPES, "C", SPEECH_SPEC);
    if (!("canvas" in r)) throw new Error(r.error);
    const c = r.canvas;
    expect(c.nodes.map((n) => n.id)).toEqual(["src", "p", "C__ref", "C__tok", "C__voc", "out"]);
    expect([c.positions.C__ref, c.positions.C__tok, c.positions.C__voc]).toEqual([[440, 50], [440, 240], [440, 430]]);
    expect(c.positions.C).toBeUndefined();
    expect(c.sizes.C).toBeUndefined();
    // The type's defaults, overlaid by the template's params.
    expect(c.nodes[3].params).toEqual({ prompt_text: "你好", seed: 42 });
    expect(c.edges.map((e) => [e.id, e.from, e.from_port, e.to, e.to_port])).toEqual([
      ["C__ref.ref->C__tok.ref", "C__ref", "ref", "C__tok", "ref"],
      ["C__ref.ref->C__voc.ref", "C__ref", "ref", "C__voc", "ref"],
      ["C__tok.tokens->C__voc.tokens", "C__tok", "tokens", "C__voc", "tokens"],
      ["src.audio->C.ref_audio__ref", "src", "audio", "C__ref", "audio"],
      ["p.text->C.text__tok", "p", "text", "C__tok", "text"],
      ["C.audio->out.media__voc", "C__voc", "audio", "out", "media"],
    ]);
    expect(c.expandedFrom.C__voc).toEqual({
      id: "C", key: "tts:tts.synthesize", params: { text: "", model: "cosyvoice3", prompt_text: "你好" }, x: 100, y: 50, collapseAt: true,
    });
    expect([c.expandedFrom.C__ref.collapseAt, c.expandedFrom.C__tok.collapseAt]).toEqual([false, false]);
    expect(collapsibleCard(c, "C__voc")).toBe("C");
    expect(collapsibleCard(c, "C__ref")).toBeNull();
  });

  it("moves the chain right until it covers no other card", () => {
    const cases: [string, Record<string, { width?: number; height?: number }>, [number, number]][] = [
      ["with the size a card is assumed to have", {}, [740, 50]],
      ["with the size the canvas measured", { out: { width: 400, height: 100 } }, [860, 50]],
    ];
    for (const [what, measured, at] of cases) {
      const r = applyExpansion(scene([], [450, 240]), TYPES, "C", SPEECH_SPEC, measured);
      if (!("canvas" in r)) throw new Error(r.error);
      expect([what, r.canvas.positions.C__ref, r.canvas.positions.C__voc]).toEqual([what, at, [at[0], at[1] + 380]]);
    }
  });

  it("collapses back to the card with its params, place and outside edges", () => {
    const before = scene();
    const r = applyExpansion(before, TYPES, "C", SPEECH_SPEC);
    if (!("canvas" in r)) throw new Error(r.error);
    const back = applyCollapse(r.canvas, "C__voc", SPEECH_SPEC);
    if (!("canvas" in back)) throw new Error(back.error);
    const c = back.canvas;
    expect(c.nodes).toEqual(before.nodes);
    expect(c.edges.map((e) => [e.id, e.from, e.from_port, e.to, e.to_port])).toEqual(
      before.edges.map((e) => [e.id, e.from, e.from_port, e.to, e.to_port]),
    );
    expect(c.positions.C).toEqual([100, 50]);
    expect(Object.keys(c.expandedFrom)).toEqual([]);
    expect(c.nodes.some((n) => n.id.startsWith("C__"))).toBe(false);
  });

  it("refuses cards without a chain and edges the chain has no entry for", () => {
    const c = scene([{ from: "p", from_port: "text", to: "C", to_port: "ref_text" }]);
    expect(expandRefusal(c, TYPES, "C")).toBeNull();
    expect(expandRefusal(c, TYPES, "src")).toBe("这张卡没有可展开的算子链");
    expect(expandRefusal(c, TYPES, "nobody")).toBe("这张卡没有可展开的算子链");
    expect(applyExpansion(c, TYPES, "C", SPEECH_SPEC)).toEqual({ error: "「参考文本」在算子链里没有对应入口：先断开这条线再展开" });
    const missing = { ...SPEECH_SPEC, nodes: [...SPEECH_SPEC.nodes, { suffix: "x", node_type: "cosyvoice3:cv.gone", params: {} }] };
    expect(applyExpansion(scene(), TYPES, "C", missing)).toEqual({ error: "节点目录里缺少 cosyvoice3:cv.gone，无法展开" });
  });
});

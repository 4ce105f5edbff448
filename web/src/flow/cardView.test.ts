// Card views keep their identity unless what the card shows changed, so that
// one edit draws one card again.
import { describe, expect, it } from "vitest";
import { addNode, connect, emptyCanvas, setParam, type Canvas } from "./canvas";
import { cardViews } from "./cardView";
import { LOAD_AUDIO, PREVIEW, PROMPT, TYPES } from "../testing/flowFixtures";
import type { GraphEstimate, GraphIssue } from "../bridge/flowRecords";

const est = (ms: number | null): GraphEstimate => ({
  totalMs: ms ?? 0, known: ms === null ? 0 : 1, unknown: ms === null ? 1 : 0, peakVramGb: 0, gpuCount: 0, cpuCount: 1, cloudCount: 0,
  nodes: [{ nodeId: "text_optimize_2", nodeType: "prompt:text.optimize", title: "", ms, samples: 1, exact: true, device: "cpu", vramGb: null }],
});

describe("card views", () => {
  it("gives a new view only to the cards whose content changed", () => {
    let c: Canvas = emptyCanvas();
    for (let i = 0; i < 3; i++) c = addNode(c, TYPES[0], [i * 300, 0]).canvas;
    const ids = c.nodes.map((n) => n.id);
    const issue = (node: string, message: string): GraphIssue => ({ level: "error", node, message });
    const first = cardViews(new Map(), c, TYPES, [], null);
    const steps: [string, (c: Canvas) => Canvas, GraphIssue[], GraphEstimate | null, string[]][] = [
      ["a move", (x) => ({ ...x, positions: { ...x.positions, [ids[0]]: [9, 9] } }), [], null, []],
      ["a parameter", (x) => setParam(x, ids[1], "text", "新"), [], null, [ids[1]]],
      ["an issue", (x) => x, [issue(ids[2], "缺少输入")], null, [ids[2]]],
      ["the same issue again, as a new reply", (x) => x, [issue(ids[2], "缺少输入")], null, []],
      ["an estimate", (x) => x, [issue(ids[2], "缺少输入")], est(1200), [ids[1]]],
    ];
    let prev = first;
    for (const [what, change, issues, estimate, redrawn] of steps) {
      c = change(c);
      const next = cardViews(prev, c, TYPES, issues, estimate);
      expect([what, ids.filter((id) => next.get(id) !== prev.get(id))]).toEqual([what, redrawn]);
      prev = next;
    }
  });

  it("names the preview card after what flows into it", () => {
    const types = [LOAD_AUDIO, PREVIEW, PROMPT];
    let c: Canvas = emptyCanvas();
    for (const t of types) c = addNode(c, t, [0, 0]).canvas;
    const [audio, preview, prompt] = c.nodes.map((n) => n.id);
    const title = (x: Canvas) => cardViews(new Map(), x, types, [], null).get(preview)!.title;
    const wired = (from: string, port: string) => {
      const r = connect(c, types, { from, from_port: port, to: preview, to_port: "media" });
      if ("error" in r) throw new Error(r.error);
      return r.canvas;
    };
    expect([title(c), title(wired(audio, "audio")), title(wired(prompt, "text"))]).toEqual(["预览", "预览音频", "预览文本"]);
    expect(cardViews(new Map(), c, types, [], null).get(audio)!.title).toBe("加载音频");
  });
});

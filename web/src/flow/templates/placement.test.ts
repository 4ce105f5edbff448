// Templates onto the canvas: places as listed or shifted to a drop point,
// params over the type's defaults, unknown types and their edges left out;
// the picker's grouping, on a small list and on the real listing that the
// build writes (VX_TEMPLATE_LISTING names it).
import { describe, expect, it } from "vitest";
import { nodeType, port } from "../../testing/flowFixtures";
import type { FlowTemplate } from "../../bridge/flowRecords";
import { CATEGORY_ORDER, templateCanvas, templateGraph, templateGroups } from "./placement";

const SAMPLE = nodeType("latent:latent.sample", {
  inputs: [port("latent", "latent", true)], outputs: [port("latent", "latent", true)],
  params: { type: "object", properties: { steps: { type: "integer", default: 20 }, seed: { type: "integer", default: 0 }, denoise: { type: "number" } } },
});
const EMPTY = nodeType("latent:latent.empty", {
  outputs: [port("latent", "latent", true)],
  params: { type: "object", properties: { width: { type: "integer", default: 512 } } },
});
const TYPES = [SAMPLE, EMPTY];

const T1: FlowTemplate = {
  id: "t", name: "样例", description: "说明", category: "生图", required_models: [], required_plugins: [],
  nodes: [
    { id: "empty", type: "latent:latent.empty", x: 360, y: 380, params: {} },
    { id: "ghost", type: "gone:thing", x: 10, y: 5, params: { a: 1 } },
    { id: "sample", type: "latent:latent.sample", x: 680.5, y: 240, params: { seed: 42, extra: "kept" } },
  ],
  edges: [
    { from: "empty", from_port: "latent", to: "sample", to_port: "latent" },
    { from: "ghost", from_port: "out", to: "sample", to_port: "latent" },
  ],
};

describe("template placement", () => {
  it("keeps the template's places, lays params over defaults and skips unknown types with their edges", () => {
    const { canvas, skipped } = templateCanvas(T1, TYPES);
    expect(skipped).toEqual(["ghost"]);
    expect(canvas.nodes.map((n) => n.id)).toEqual(["empty", "sample"]);
    expect(canvas.positions).toEqual({ empty: [360, 380], sample: [681, 240] });
    expect(canvas.nodes[1]).toEqual({
      id: "sample", type: "latent:latent.sample", params: { steps: 20, seed: 42, extra: "kept" },
      enabled: true, retries: 0, timeout_ms: null,
    });
    expect(canvas.nodes[0].params).toEqual({ width: 512 });
    expect(canvas.edges.map(({ from, to }) => `${from}->${to}`)).toEqual(["empty->sample"]);
  });

  it("shifts the block so that the smallest x and the smallest y land on the drop point", () => {
    const { canvas } = templateCanvas(T1, TYPES, [100, 50]);
    // The smallest x is empty's (360), the smallest y sample's (240).
    expect(canvas.positions).toEqual({ empty: [100, 190], sample: [421, 50] });
  });

  it("gives the dependency check every node, enabled, without retries", () => {
    const g = templateGraph(T1);
    expect(g.nodes.map((n) => [n.id, n.enabled, n.retries])).toEqual([["empty", true, 0], ["ghost", true, 0], ["sample", true, 0]]);
    expect(g.edges).toHaveLength(2);
  });
});

const listingPath = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.VX_TEMPLATE_LISTING;

describe("template groups", () => {
  it("orders the fixed categories first and any other after them", () => {
    const t = (id: string, category: string) => ({ ...T1, id, category });
    const groups = templateGroups([t("a", "视频"), t("b", "其他"), t("c", "人设"), t("d", "视频")]);
    expect(groups.map((g) => [g.category, g.templates.map((x) => x.id)])).toEqual([
      ["人设", ["c"]], ["视频", ["a", "d"]], ["其他", ["b"]],
    ]);
  });

  it.skipIf(!listingPath)("puts every built-in template in one of the five groups, in order", async () => {
    const fsModule = "node:fs";
    const fs = await import(/* @vite-ignore */ fsModule);
    const list = JSON.parse(fs.readFileSync(listingPath!, "utf8")) as FlowTemplate[];
    const groups = templateGroups(list);
    expect(groups.map((g) => g.category)).toEqual(CATEGORY_ORDER);
    expect(groups.flatMap((g) => g.templates).length).toBe(list.length);
    // Every template placed at its own places needs no shift: its nodes keep their x and y.
    for (const t of list) {
      const { canvas } = templateCanvas(t, t.nodes.map((n) => nodeType(n.type)));
      for (const n of t.nodes) expect(canvas.positions[n.id]).toEqual([Math.round(n.x), Math.round(n.y)]);
      expect(canvas.edges).toHaveLength(t.edges.length);
    }
  });
});

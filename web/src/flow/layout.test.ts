// Placing cards: a run of new cards never lands two on one spot, the cascade
// starts where it is asked to, and documents without places go on a grid.
import { describe, expect, it } from "vitest";
import { addNode, docToCanvas, emptyCanvas } from "./canvas";
import { TYPES } from "../testing/flowFixtures";
import { CARD_GAP, PLACE_STEP, freeSpot, gridSpots, overlaps, spreadCards } from "./layout";
import type { Pair } from "../bridge/flowRecords";

describe("placing cards", () => {
  it("gives 200 cards placed at one view centre 200 different spots", () => {
    const tts = TYPES.find((t) => t.key === "tts:tts.synthesize")!;
    let c = emptyCanvas();
    for (let i = 0; i < 200; i++) c = addNode(c, tts, undefined, [500, 300]).canvas;
    const spots = c.nodes.map((n) => c.positions[n.id]);
    expect(spots[0]).toEqual([500, 300]);
    expect(spots[1]).toEqual([500 + PLACE_STEP, 300 + PLACE_STEP]);
    const apart = (a: Pair, b: Pair) => Math.abs(a[0] - b[0]) >= PLACE_STEP / 2 || Math.abs(a[1] - b[1]) >= PLACE_STEP / 2;
    for (let i = 0; i < spots.length; i++) for (let j = i + 1; j < spots.length; j++) {
      if (!apart(spots[i], spots[j])) throw new Error(`cards ${i} and ${j} share ${spots[i]}`);
    }
  });

  it("takes the first free spot of the cascade, a freed one included", () => {
    expect(freeSpot([[100, 100], [132, 132]], [100, 100])).toEqual([164, 164]);
    expect(freeSpot([[132, 132]], [100, 100])).toEqual([100, 100]);
  });

  it("lays nodes without a place on a grid of cards that do not overlap", () => {
    const spots = gridSpots([0, 0], 6);
    const rect = ([x, y]: Pair) => ({ x, y, width: 240, height: 140 });
    for (let i = 0; i < spots.length; i++) for (let j = i + 1; j < spots.length; j++) {
      expect(overlaps(rect(spots[i]), rect(spots[j]))).toBe(false);
    }
    const c = docToCanvas({
      graph: { nodes: ["a", "b", "c"].map((id) => ({ id, type: "core:audio", params: {}, enabled: true, retries: 0, timeout_ms: null })), edges: [] },
      positions: { a: [0, 0] }, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: null,
    });
    expect([c.positions.b, c.positions.c]).toEqual([[120, 220], [420, 220]]);
  });

  it("moves a template's cards apart by columns once their sizes are known", () => {
    const rect = (x: number, y: number, width = 300, height = 150) => ({ x, y, width, height });
    // A wide card covering the next column, and two cards of one column covering each other.
    const rects = { a: rect(0, 0, 352), b: rect(300, 0), c: rect(300, 200), d: rect(700, 0), e: rect(0, 100) };
    const moved = spreadCards(rects);
    expect(moved.e).toEqual([0, 150 + CARD_GAP]);
    expect(moved.b).toEqual([352 + CARD_GAP, 0]);
    // The column moves together and so does everything right of it.
    expect(moved.c).toEqual([352 + CARD_GAP, 200]);
    expect(moved.d[0]).toBeGreaterThan(moved.b[0] + 300);
    expect(moved.a).toBeUndefined();
    const after = Object.fromEntries(Object.entries(rects).map(([k, v]) => [k, {
      ...v, x: moved[k]?.[0] ?? v.x, y: moved[k]?.[1] ?? v.y,
    }]));
    const ids = Object.keys(after);
    for (const p of ids) for (const q of ids) if (p < q) expect(overlaps(after[p], after[q])).toBe(false);
    expect(spreadCards({ x: rect(0, 0), y: rect(400, 0) })).toEqual({});
  });
});

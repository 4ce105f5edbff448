// Placing cards: a run of new cards never lands two on one spot, the cascade
// starts where it is asked to, and documents without places go on a grid.
import { describe, expect, it } from "vitest";
import { addNode, docToCanvas, emptyCanvas } from "./canvas";
import { TYPES } from "../testing/flowFixtures";
import { CARD_GAP, PLACE_STEP, apartAfterGrowth, freeSpot, gridSpots, overlaps, spreadCards } from "./layout";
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

  it("moves the neighbours a card grew over, and only for growth", () => {
    const rect = (x: number, y: number, width = 240, height = 140) => ({ x, y, width, height });
    // Template columns 320 apart; the middle card grows with its results.
    const before = { a: rect(0, 0), b: rect(320, 0), c: rect(640, 0), d: rect(320, 200) };
    const grown = { ...before, b: rect(320, 0, 380, 300) };
    const moved = apartAfterGrowth(before, grown);
    expect(moved.c).toEqual([320 + 380 + CARD_GAP, 0]);
    expect(moved.d).toEqual([320, 300 + CARD_GAP]);
    expect(moved.a).toBeUndefined();
    const cases: [string, Record<string, ReturnType<typeof rect>>, Set<string>?][] = [
      // Moved onto another by hand: no growth, nothing moves.
      ["dragged", { ...before, b: rect(600, 0) }],
      // Grown, but clear of every card.
      ["clear", { ...before, b: rect(320, 0, 260, 160) }],
      // Resized by hand.
      ["resized", grown, new Set(["b"])],
    ];
    for (const [what, now, fixed] of cases) expect(apartAfterGrowth(before, now, fixed), what).toEqual({});
    // A cover that was there before stays; a new one is still resolved.
    const stacked = { ...before, e: rect(330, 10) };
    const moved2 = apartAfterGrowth(stacked, { ...stacked, b: rect(320, 0, 380, 140) });
    expect(moved2.c).toEqual([320 + 380 + CARD_GAP, 0]);
    expect(moved2.e).toBeUndefined();
  });
});

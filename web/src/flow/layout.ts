// Where cards go on the canvas: the spot for a newly placed card (near the
// centre of the view, stepped away from cards already there), grid places for
// nodes a document brings without a position, the column of an expanded
// chain, moved right until it covers no other card, a template's cards
// moved apart once their sizes are known, and the neighbours of a card that
// grew over them moved clear.
import type { Pair } from "../bridge/flowRecords";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type Sizes = Record<string, { width?: number; height?: number }>;

// The size assumed for a card the canvas has not measured yet.
export const CARD_SIZE = { width: 240, height: 140 };

// A new card steps this far right and down from a taken spot; after
// CASCADE steps it starts a new cascade one column to the right.
export const PLACE_STEP = 32;
export const CASCADE = 10;
export const COLUMN = 280;

// The chain of an expanded card: one node below the other.
export const CHAIN_DX = 340;
export const CHAIN_DY = 190;
const CHAIN_SHIFT = 60;

export function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The rectangles of the given cards, with the size measured, else saved, else assumed.
export function cardRects(
  positions: Record<string, Pair>, ids: string[], saved: Record<string, Pair>, measured: Sizes = {},
): Rect[] {
  const out: Rect[] = [];
  for (const id of ids) {
    const p = positions[id];
    if (!p) continue;
    const m = measured[id];
    const s = saved[id];
    const width = m?.width || (s && s[0] > 0 ? s[0] : CARD_SIZE.width);
    const height = m?.height || (s && s[1] > 0 ? s[1] : CARD_SIZE.height);
    out.push({ x: p[0], y: p[1], width, height });
  }
  return out;
}

// The k-th spot of the cascade that starts at the anchor.
export function cascadeSpot(anchor: Pair, k: number): Pair {
  const step = k % CASCADE;
  const column = Math.floor(k / CASCADE);
  return [Math.round(anchor[0] + step * PLACE_STEP + column * COLUMN), Math.round(anchor[1] + step * PLACE_STEP)];
}

// The first spot of the cascade that no card already holds (within half a step).
export function freeSpot(taken: Pair[], anchor: Pair): Pair {
  const near = (a: Pair, b: Pair) => Math.abs(a[0] - b[0]) < PLACE_STEP / 2 && Math.abs(a[1] - b[1]) < PLACE_STEP / 2;
  for (let k = 0; ; k++) {
    const spot = cascadeSpot(anchor, k);
    if (!taken.some((t) => near(t, spot))) return spot;
  }
}

// Grid places, row by row from `origin`, for `count` nodes that come without one.
export function gridSpots(origin: Pair, count: number, perRow = 4): Pair[] {
  return Array.from({ length: count }, (_, i) => [
    origin[0] + (i % perRow) * (CARD_SIZE.width + 60),
    origin[1] + Math.floor(i / perRow) * (CARD_SIZE.height + 80),
  ] as Pair);
}

// The top of the chain column: right of the card, moved further right until
// none of its `count` places covers one of the other cards.
export function chainOrigin(card: Pair, count: number, others: Rect[]): Pair {
  const slot = (x: number, i: number): Rect => ({
    x, y: card[1] + CHAIN_DY * i, width: CARD_SIZE.width, height: CHAIN_DY - 20,
  });
  for (let x = card[0] + CHAIN_DX; ; x += CHAIN_SHIFT) {
    let free = true;
    for (let i = 0; i < count && free; i++) free = !others.some((r) => overlaps(r, slot(x, i)));
    if (free) return [x, card[1]];
  }
}

// The room kept between cards that spreadCards moves apart.
export const CARD_GAP = 40;

// New places for the cards of `rects` (by id) so that none covers another,
// keeping the layout's columns: a card that covers one starting further left
// moves right of it, and every card at or right of it moves as far; a card
// that covers one above it in the same column (starting within the left
// half of that one) moves below it, with the cards under it in that column.
// Only the cards that move are answered. Pairs for which `leave` answers true
// may keep covering each other.
export function spreadCards(
  rects: Record<string, Rect>, leave: (a: string, b: string) => boolean = () => false,
): Record<string, Pair> {
  const r: Record<string, Rect> = {};
  for (const [id, v] of Object.entries(rects)) r[id] = { ...v };
  const ids = Object.keys(r);
  const order = () => [...ids].sort((a, b) => r[a].x - r[b].x || r[a].y - r[b].y);
  for (let round = 0; round < ids.length * ids.length; round++) {
    const sorted = order();
    let moved = false;
    for (let i = 0; i < sorted.length && !moved; i++) {
      for (let j = i + 1; j < sorted.length && !moved; j++) {
        const a = r[sorted[i]];
        const b = r[sorted[j]];
        if (!overlaps(a, b) || leave(sorted[i], sorted[j])) continue;
        const keep = sorted[i];
        if (b.x < a.x + a.width / 2 && b.y > a.y) {
          const dy = a.y + a.height + CARD_GAP - b.y;
          const top = b.y;
          const column = (c: Rect) => Math.abs(c.x - b.x) < b.width / 2 && c.y >= top;
          for (const id of ids) if (id !== keep && column(r[id])) r[id].y += dy;
        } else {
          const dx = a.x + a.width + CARD_GAP - b.x;
          const left = b.x;
          for (const id of ids) if (id !== keep && r[id].x >= left) r[id].x += dx;
        }
        moved = true;
      }
    }
    if (!moved) break;
  }
  const out: Record<string, Pair> = {};
  for (const id of ids) {
    if (r[id].x !== rects[id].x || r[id].y !== rects[id].y) out[id] = [Math.round(r[id].x), Math.round(r[id].y)];
  }
  return out;
}

// New places for the neighbours of cards that grew where they stand (a run's
// results, a longer text): where a grown card now covers a card it was clear
// of in `before`, the cards move apart as spreadCards moves them. Covers that
// were there before, and cards new since then, are left as they are; the
// cards in `fixed` (being resized by hand) count as not grown.
export function apartAfterGrowth(
  before: Record<string, Rect>, now: Record<string, Rect>, fixed: ReadonlySet<string> = new Set(),
): Record<string, Pair> {
  const grown = Object.keys(now).filter((id) => {
    const a = before[id], b = now[id];
    return a && !fixed.has(id) && a.x === b.x && a.y === b.y && (b.width > a.width || b.height > a.height);
  });
  const fresh = (p: string, q: string) =>
    !!before[p] && !!before[q] && overlaps(now[p], now[q]) && !overlaps(before[p], before[q]);
  if (!grown.some((g) => Object.keys(now).some((o) => o !== g && fresh(g, o)))) return {};
  const old = (p: string, q: string) => !before[p] || !before[q] || overlaps(before[p], before[q]);
  return spreadCards(now, old);
}

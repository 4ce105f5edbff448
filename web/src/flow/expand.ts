// Opening a task card into its operator chain and closing it again. The
// chain comes from the back end's expansion template; here it is laid out
// in a column right of the card where it covers no other card, wired to the
// card's former neighbours and remembered in expandedFrom so that the card
// can be restored.
import { T, fmt } from "../text/texts";
import { type Canvas, type CanvasEdge, edgeKey, freeEdgeId, typeOf } from "./canvas";
import { CHAIN_DY, type Sizes, cardRects, chainOrigin } from "./layout";
import { defaultParams } from "./schema";
import type { ExpandedSpec, GraphNode, NodeType } from "../bridge/flowRecords";

export type Outcome = { canvas: Canvas } | { error: string };

const subId = (card: string, suffix: string) => `${card}__${suffix}`;

// The refusal given before the back end is asked, or null.
export function expandRefusal(c: Canvas, types: NodeType[], cardId: string): string | null {
  const card = c.nodes.find((n) => n.id === cardId);
  const nt = card && typeOf(types, card.type);
  return nt?.expandable ? null : T.flowNotExpandable;
}

// measured: the card sizes the canvas shows, to keep the chain off the other cards.
export function applyExpansion(
  c: Canvas, types: NodeType[], cardId: string, spec: ExpandedSpec, measured: Sizes = {},
): Outcome {
  const card = c.nodes.find((n) => n.id === cardId);
  if (!card) return { error: T.flowNotExpandable };
  const cardType = typeOf(types, card.type);

  const mapped = new Set(spec.inputs.map((m) => m.port));
  const unmatched: string[] = [];
  for (const e of c.edges) {
    if (e.to !== cardId || mapped.has(e.to_port)) continue;
    const label = cardType?.inputs.find((p) => p.name === e.to_port)?.label || e.to_port;
    if (!unmatched.includes(label)) unmatched.push(label);
  }
  if (unmatched.length) return { error: fmt(T.flowNoChainEntry, unmatched.join("、")) };

  const [x, y] = c.positions[cardId] ?? [0, 0];
  const others = cardRects(c.positions, c.nodes.filter((n) => n.id !== cardId).map((n) => n.id), c.sizes, measured);
  const [cx, cy] = chainOrigin([x, y], spec.nodes.length, others);
  const outSuffixes = new Set(spec.outputs.map((m) => m.suffix));
  const chain: GraphNode[] = [];
  const positions = { ...c.positions };
  const expandedFrom = { ...c.expandedFrom };
  for (const [i, sn] of spec.nodes.entries()) {
    const nt = typeOf(types, sn.node_type);
    if (!nt) return { error: fmt(T.flowMissingType, sn.node_type) };
    const id = subId(cardId, sn.suffix);
    chain.push({
      id, type: sn.node_type, params: { ...defaultParams(nt), ...structuredClone(sn.params) },
      enabled: true, retries: 0, timeout_ms: null,
    });
    positions[id] = [cx, cy + CHAIN_DY * i];
    expandedFrom[id] = {
      id: cardId, key: card.type, params: structuredClone(card.params), x, y,
      collapseAt: outSuffixes.has(sn.suffix),
    };
  }

  const kept = c.edges.filter((e) => e.from !== cardId && e.to !== cardId);
  const edges: CanvasEdge[] = [...kept];
  const push = (id: string, e: Omit<CanvasEdge, "id">) => edges.push({ id: freeEdgeId(edges, id), ...e });
  for (const se of spec.edges) {
    const e = { from: subId(cardId, se.from), from_port: se.from_port, to: subId(cardId, se.to), to_port: se.to_port };
    push(edgeKey(e), e);
  }
  for (const old of c.edges) {
    if (old.to === cardId) {
      for (const m of spec.inputs.filter((m) => m.port === old.to_port)) {
        push(`${old.id}__${m.suffix}`, { from: old.from, from_port: old.from_port, to: subId(cardId, m.suffix), to_port: m.node_port });
      }
    } else if (old.from === cardId) {
      for (const m of spec.outputs.filter((m) => m.port === old.from_port)) {
        push(`${old.id}__${m.suffix}`, { from: subId(cardId, m.suffix), from_port: m.node_port, to: old.to, to_port: old.to_port });
      }
    }
  }

  const at = c.nodes.findIndex((n) => n.id === cardId);
  const nodes = [...c.nodes.slice(0, at), ...chain, ...c.nodes.slice(at + 1)];
  delete positions[cardId];
  const sizes = { ...c.sizes };
  delete sizes[cardId];
  const maskBases = { ...c.maskBases };
  delete maskBases[cardId];
  const exposed = { ...c.exposed };
  delete exposed[cardId];
  return { canvas: { ...c, nodes, edges, positions, sizes, maskBases, exposed, expandedFrom } };
}

// The id of the card a chain node came from, when it can be collapsed.
export function collapsibleCard(c: Canvas, nodeId: string): string | null {
  const r = c.expandedFrom[nodeId];
  return r && r.collapseAt ? r.id : null;
}

// Restores the card a chain belongs to. The card's expansion template, asked
// for again, maps the chain's ports back onto the card's: edges from outside
// the chain come back onto the card, the chain's own edges and nodes go.
export function applyCollapse(c: Canvas, nodeId: string, spec: ExpandedSpec): Outcome {
  const rec = c.expandedFrom[nodeId];
  if (!rec) return { error: T.flowNotCollapsible };
  const members = new Map<string, string>();
  for (const n of c.nodes) {
    const r = c.expandedFrom[n.id];
    if (r && r.id === rec.id) members.set(n.id, n.id.startsWith(`${rec.id}__`) ? n.id.slice(rec.id.length + 2) : "");
  }
  const card: GraphNode = {
    id: rec.id, type: rec.key, params: structuredClone(rec.params), enabled: true, retries: 0, timeout_ms: null,
  };

  const edges: CanvasEdge[] = [];
  const seen = new Set<string>();
  const push = (id: string, e: Omit<CanvasEdge, "id">) => {
    const k = edgeKey(e);
    if (seen.has(k)) return;
    seen.add(k);
    edges.push({ id: freeEdgeId(edges, id), ...e });
  };
  const oldId = (id: string, suffix: string) => (id.endsWith(`__${suffix}`) ? id.slice(0, -suffix.length - 2) : id);
  for (const e of c.edges) {
    const inFrom = members.has(e.from);
    const inTo = members.has(e.to);
    if (inFrom && inTo) continue;
    if (!inFrom && !inTo) {
      if (!seen.has(edgeKey(e))) { seen.add(edgeKey(e)); edges.push(e); }
      continue;
    }
    if (inTo) {
      const suffix = members.get(e.to)!;
      const m = spec.inputs.find((m) => m.suffix === suffix && m.node_port === e.to_port);
      if (m) push(oldId(e.id, suffix), { from: e.from, from_port: e.from_port, to: rec.id, to_port: m.port });
    } else {
      const suffix = members.get(e.from)!;
      const m = spec.outputs.find((m) => m.suffix === suffix && m.node_port === e.from_port);
      if (m) push(oldId(e.id, suffix), { from: rec.id, from_port: m.port, to: e.to, to_port: e.to_port });
    }
  }

  const at = c.nodes.findIndex((n) => members.has(n.id));
  const rest = c.nodes.filter((n) => !members.has(n.id));
  const nodes = [...rest.slice(0, at), card, ...rest.slice(at)];
  const drop = <V>(m: Record<string, V>) => Object.fromEntries(Object.entries(m).filter(([k]) => !members.has(k)));
  return {
    canvas: {
      ...c, nodes, edges,
      positions: { ...drop(c.positions), [rec.id]: [rec.x, rec.y] },
      sizes: drop(c.sizes), maskBases: drop(c.maskBases), exposed: drop(c.exposed),
      expandedFrom: drop(c.expandedFrom),
    },
  };
}

// The editor's working copy of a flow document: the graph with an id on
// every edge and a position for every node, plus the layout maps carried
// along unchanged. Converts to and from FlowDoc, applies the validator's
// edge rule to new connections, and finds the image a mask was painted on.
import { T, fmt } from "../text/texts";
import { CARD_SIZE, freeSpot, gridSpots } from "./layout";
import type {
  Edge, ExpandedFromDoc, FlowDoc, FlowGroupDoc, GraphNode, NodeType, Pair, Params, Viewport,
} from "../bridge/flowRecords";
import { defaultParams } from "./schema";

export interface CanvasEdge extends Edge {
  id: string;
}

export interface Canvas {
  nodes: GraphNode[];
  edges: CanvasEdge[];
  positions: Record<string, Pair>;
  sizes: Record<string, Pair>;
  maskBases: Record<string, string>;
  groups: FlowGroupDoc[];
  expandedFrom: Record<string, ExpandedFromDoc>;
  exposed: Record<string, string[]>;
  viewport: Viewport | null;
}

export const DEFAULT_POSITION: Pair = [120, 80];

export function emptyCanvas(): Canvas {
  return {
    nodes: [], edges: [], positions: {}, sizes: {}, maskBases: {}, groups: [], expandedFrom: {},
    exposed: {}, viewport: null,
  };
}

export function edgeKey(e: Edge): string {
  return `${e.from}.${e.from_port}->${e.to}.${e.to_port}`;
}

// A fresh edge id, the preferred one when it is free.
export function freeEdgeId(edges: { id: string }[], want: string): string {
  const taken = new Set(edges.map((e) => e.id));
  if (!taken.has(want)) return want;
  for (let i = 2; ; i++) if (!taken.has(`${want}#${i}`)) return `${want}#${i}`;
}

export function docToCanvas(doc: FlowDoc): Canvas {
  const c = structuredClone({ ...emptyCanvas(), ...doc, graph: undefined }) as Canvas & { graph?: unknown };
  delete c.graph;
  c.nodes = doc.graph.nodes.map((n) => ({
    id: n.id,
    type: n.type,
    params: structuredClone(n.params ?? {}),
    enabled: n.enabled ?? true,
    ...(n.device ? { device: n.device } : {}),
    retries: n.retries ?? 0,
    timeout_ms: n.timeout_ms ?? null,
  }));
  c.edges = [];
  for (const e of doc.graph.edges) {
    const plain = { from: e.from, from_port: e.from_port, to: e.to, to_port: e.to_port };
    c.edges.push({ id: freeEdgeId(c.edges, edgeKey(plain)), ...plain });
  }
  // Nodes without a place go on a grid below the placed ones, not onto one spot.
  const placed = c.nodes.filter((n) => c.positions[n.id]).map((n) => c.positions[n.id][1]);
  const missing = c.nodes.filter((n) => !c.positions[n.id]);
  const top = placed.length ? Math.round(Math.max(...placed) + CARD_SIZE.height + 80) : DEFAULT_POSITION[1];
  gridSpots([DEFAULT_POSITION[0], top], missing.length).forEach((p, i) => (c.positions[missing[i].id] = p));
  c.viewport = doc.viewport ?? null;
  return c;
}

// Only the sizes the user gave a card are stored: a card's measured size
// follows what it shows (a run's long output), and stored it would keep the
// card that large over its neighbours when the document is reopened. A
// dimension the user did not set is written as 0. Entries for ids outside
// the graph stay as they were.
export function canvasToDoc(c: Canvas): FlowDoc {
  const sizes: Record<string, Pair> = { ...c.sizes };
  for (const n of c.nodes) {
    const set = c.sizes[n.id] ?? [0, 0];
    sizes[n.id] = [set[0] > 0 ? set[0] : 0, set[1] > 0 ? set[1] : 0];
  }
  const exposed: Record<string, string[]> = {};
  for (const [id, list] of Object.entries(c.exposed)) if (list.length) exposed[id] = [...list];
  return structuredClone({
    graph: {
      nodes: c.nodes,
      edges: c.edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })),
    },
    positions: c.positions,
    sizes,
    maskBases: c.maskBases,
    groups: c.groups,
    expandedFrom: c.expandedFrom,
    exposed,
    viewport: c.viewport,
  });
}

// The size to apply to a node when a document is reopened: positive
// dimensions only.
export function appliedSize(c: Canvas, id: string): { width?: number; height?: number } {
  const s = c.sizes[id];
  const out: { width?: number; height?: number } = {};
  if (s && s[0] > 0) out.width = s[0];
  if (s && s[1] > 0) out.height = s[1];
  return out;
}

export function freeNodeId(c: Canvas, nt: NodeType): string {
  const base = (nt.capability || nt.key).replace(/[^A-Za-z0-9_]+/g, "_").replace(/^_+|_+$/g, "") || "node";
  const taken = new Set(c.nodes.map((n) => n.id));
  for (let i = 1; ; i++) if (!taken.has(`${base}_${i}`)) return `${base}_${i}`;
}

// at: the place the user dropped the card on; near: where to look for a free
// spot otherwise (the centre of the view).
export function addNode(c: Canvas, nt: NodeType, at?: Pair, near: Pair = DEFAULT_POSITION): { canvas: Canvas; id: string } {
  const id = freeNodeId(c, nt);
  const node: GraphNode = { id, type: nt.key, params: defaultParams(nt), enabled: true, retries: 0, timeout_ms: null };
  const spot = at ?? freeSpot(c.nodes.map((n) => c.positions[n.id]).filter((p): p is Pair => !!p), near);
  return { id, canvas: { ...c, nodes: [...c.nodes, node], positions: { ...c.positions, [id]: spot } } };
}

// The entries a card has in the canvas's maps besides the graph, and one
// change made to each map alike (`f` gets the map of `a` and that of `b`).
type CardMaps = Pick<Canvas, "positions" | "sizes" | "maskBases" | "expandedFrom" | "exposed">;
type MapChange = <V>(x: Record<string, V>, y: Record<string, V>) => Record<string, V>;
const eachMap = (a: CardMaps, b: CardMaps, f: MapChange): CardMaps => ({
  positions: f(a.positions, b.positions), sizes: f(a.sizes, b.sizes), maskBases: f(a.maskBases, b.maskBases),
  expandedFrom: f(a.expandedFrom, b.expandedFrom), exposed: f(a.exposed, b.exposed),
});
const entries = <V>(m: Record<string, V>, keep: (id: string) => boolean) =>
  Object.fromEntries(Object.entries(m).filter(([id]) => keep(id)));

// What a deletion took off the canvas, enough to put it back: the cards with
// their places in the list and their entries in the maps, and the edges
// (those of the cards and those deleted on their own) with theirs.
export interface Removal {
  nodes: { index: number; node: GraphNode }[];
  edges: { index: number; edge: CanvasEdge }[];
  maps: CardMaps;
}

// Deletes cards and edges; a card's edges go with it. Null when none of
// them is on the canvas.
export function removeElements(c: Canvas, nodeIds: string[], edgeIds: string[] = []): { canvas: Canvas; removal: Removal } | null {
  const gone = new Set(nodeIds);
  const goneEdges = new Set(edgeIds);
  const edgeGoes = (e: CanvasEdge) => goneEdges.has(e.id) || gone.has(e.from) || gone.has(e.to);
  const nodes = c.nodes.flatMap((node, index) => (gone.has(node.id) ? [{ index, node }] : []));
  const edges = c.edges.flatMap((edge, index) => (edgeGoes(edge) ? [{ index, edge }] : []));
  if (!nodes.length && !edges.length) return null;
  return {
    canvas: {
      ...c, ...eachMap(c, c, (m) => entries(m, (id) => !gone.has(id))),
      nodes: c.nodes.filter((n) => !gone.has(n.id)), edges: c.edges.filter((e) => !edgeGoes(e)),
    },
    removal: { nodes, edges, maps: eachMap(c, c, (m) => entries(m, (id) => gone.has(id))) },
  };
}

// Puts a deletion back where it was taken from; answers the canvas and the
// ids of the cards back. A card whose id a newer card has taken comes back
// under a fresh one, its edges with it; an edge comes back when both its
// cards are there and its input is still free.
export function restoreRemoval(c: Canvas, r: Removal): { canvas: Canvas; ids: string[] } {
  const taken = new Set(c.nodes.map((n) => n.id));
  const rename = new Map<string, string>();
  for (const { node } of r.nodes) {
    let id = node.id;
    for (let i = 2; taken.has(id); i++) id = `${node.id}_${i}`;
    taken.add(id);
    rename.set(node.id, id);
  }
  const idOf = (id: string) => rename.get(id) ?? id;
  const nodes = [...c.nodes];
  for (const { index, node } of r.nodes) nodes.splice(Math.min(index, nodes.length), 0, { ...node, id: idOf(node.id) });
  const present = new Set(nodes.map((n) => n.id));
  const edges = [...c.edges];
  for (const { index, edge } of r.edges) {
    const e = { ...edge, from: idOf(edge.from), to: idOf(edge.to) };
    if (!present.has(e.from) || !present.has(e.to) || edges.some((x) => x.to === e.to && x.to_port === e.to_port)) continue;
    edges.splice(Math.min(index, edges.length), 0, { ...e, id: freeEdgeId(edges, edge.id) });
  }
  const maps = eachMap(c, r.maps, (now, back) => ({
    ...now, ...Object.fromEntries(Object.entries(back).map(([id, v]) => [idOf(id), v])),
  }));
  return { canvas: { ...c, ...maps, nodes, edges }, ids: r.nodes.map(({ node }) => idOf(node.id)) };
}

export function updateNode(c: Canvas, id: string, f: (n: GraphNode) => GraphNode): Canvas {
  return { ...c, nodes: c.nodes.map((n) => (n.id === id ? f(n) : n)) };
}

export function setParam(c: Canvas, id: string, name: string, value: unknown): Canvas {
  return updateNode(c, id, (n) => {
    const params: Params = { ...n.params };
    if (value === undefined) delete params[name];
    else params[name] = value;
    return { ...n, params };
  });
}

export function typeOf(types: NodeType[], key: string): NodeType | undefined {
  return types.find((t) => t.key === key);
}

export type EdgeVerdict = { level: "ok" } | { level: "warning" | "error"; message: string };

// The edge rules of graph validation, for one proposed edge.
export function checkEdge(src: NodeType, fromPort: string, dst: NodeType, toPort: string): EdgeVerdict {
  const out = src.outputs.find((p) => p.name === fromPort);
  if (!out) {
    const names = src.outputs.map((p) => p.name).join(", ") || T.flowNone;
    return { level: "error", message: fmt(T.flowNoOutputPort, src.title, fromPort, names) };
  }
  const inp = dst.inputs.find((p) => p.name === toPort);
  if (!inp) {
    const names = dst.inputs.map((p) => p.name).join(", ") || T.flowNone;
    return { level: "error", message: fmt(T.flowNoInputPort, dst.title, toPort, names) };
  }
  if (inp.type === "any") return { level: "ok" };
  const u = out.type;
  const v = inp.type;
  if (!(u === v || (u === "text" && v === "json"))) {
    return { level: "error", message: fmt(T.flowTypeMismatch, src.title, out.label, u, dst.title, inp.label, v) };
  }
  if (src.worker === dst.worker) return { level: "ok" };
  if (u === "model") {
    return { level: "error", message: fmt(T.flowModelAcrossWorkers, src.title, out.label, dst.title, inp.label) };
  }
  if (u === "latent" || u === "conditioning") {
    return { level: "warning", message: fmt(T.flowAcrossWorkers, u, src.title, dst.title) };
  }
  return { level: "ok" };
}

// Adds an edge the rules accept; an input takes one edge, so an earlier edge
// into the same input is replaced. A refused edge gives the rule's message.
export function connect(
  c: Canvas, types: NodeType[], e: Edge,
): { canvas: Canvas; warning?: string } | { error: string } {
  if (e.from === e.to) return { error: T.flowSelfEdge };
  const a = c.nodes.find((n) => n.id === e.from);
  const b = c.nodes.find((n) => n.id === e.to);
  const src = a && typeOf(types, a.type);
  const dst = b && typeOf(types, b.type);
  if (!src || !dst) return { error: fmt(T.flowEdgeMissingNode, e.from, e.to) };
  const v = checkEdge(src, e.from_port, dst, e.to_port);
  if (v.level === "error") return { error: v.message };
  const kept = c.edges.filter((x) => !(x.to === e.to && x.to_port === e.to_port));
  const edge = { id: freeEdgeId(kept, edgeKey(e)), ...e };
  return { canvas: { ...c, edges: [...kept, edge] }, ...(v.level === "warning" ? { warning: v.message } : {}) };
}

// The image a node's mask belongs to: the file of the loader wired into its
// "image" input, else its own "image" parameter; null when neither is known.
export function maskInputImage(c: Canvas, id: string): string | null {
  const e = c.edges.find((x) => x.to === id && x.to_port === "image");
  if (e) {
    const src = c.nodes.find((n) => n.id === e.from);
    const p = src?.params.path;
    return typeof p === "string" && p.trim() ? p : null;
  }
  const own = c.nodes.find((n) => n.id === id)?.params.image;
  return typeof own === "string" && own.trim() ? own : null;
}

// A painted mask is stale once the image under it is no longer the one it
// was painted on.
export function maskIsStale(c: Canvas, id: string): boolean {
  const base = c.maskBases[id];
  if (base === undefined) return false;
  const mask = c.nodes.find((n) => n.id === id)?.params.mask;
  if (typeof mask !== "string" || !mask) return false;
  return maskInputImage(c, id) !== base;
}

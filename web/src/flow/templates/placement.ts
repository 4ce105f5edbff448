// A template turned into a canvas: nodes of a known type with the template's
// params laid over the type's defaults, each at its template place or, when
// dropped, shifted as a block so that the smallest x and the smallest y land
// on the drop point; edges between the nodes kept; nodes of unknown types are
// left out and named. Also the listing's grouping for the picker.
import { type Canvas, edgeKey, emptyCanvas, freeEdgeId, typeOf } from "../canvas";
import { defaultParams } from "../schema";
import type { FlowTemplate, Graph, NodeType, Pair } from "../../bridge/flowRecords";

export const TEMPLATE_MIME = "application/x-vexlume-template";
export const CATEGORY_ORDER = ["人设", "生图", "视频", "音频", "口型"];

export function templateCanvas(t: FlowTemplate, types: NodeType[], at?: Pair): { canvas: Canvas; skipped: string[] } {
  const c = emptyCanvas();
  const skipped: string[] = [];
  const kept = t.nodes.filter((n) => {
    const known = !!typeOf(types, n.type);
    if (!known) skipped.push(n.id);
    return known;
  });
  const dx = at && kept.length ? at[0] - Math.min(...kept.map((n) => n.x)) : 0;
  const dy = at && kept.length ? at[1] - Math.min(...kept.map((n) => n.y)) : 0;
  for (const n of kept) {
    c.nodes.push({
      id: n.id, type: n.type, params: { ...defaultParams(typeOf(types, n.type)!), ...structuredClone(n.params) },
      enabled: true, retries: 0, timeout_ms: null,
    });
    c.positions[n.id] = [Math.round(n.x + dx), Math.round(n.y + dy)];
  }
  const ids = new Set(kept.map((n) => n.id));
  for (const e of t.edges) {
    if (!ids.has(e.from) || !ids.has(e.to)) continue;
    const plain = { from: e.from, from_port: e.from_port, to: e.to, to_port: e.to_port };
    c.edges.push({ id: freeEdgeId(c.edges, edgeKey(plain)), ...plain });
  }
  return { canvas: c, skipped };
}

// The graph the dependency check is asked about: every node as the template
// has it, enabled and without retries.
export function templateGraph(t: FlowTemplate): Graph {
  return {
    nodes: t.nodes.map((n) => ({ id: n.id, type: n.type, params: n.params, enabled: true, retries: 0, timeout_ms: null })),
    edges: t.edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })),
  };
}

// The templates by category in the fixed order, any other category after
// them in the order met; templates keep their listing order.
export function templateGroups(list: FlowTemplate[]): { category: string; templates: FlowTemplate[] }[] {
  const cats = [...CATEGORY_ORDER, ...new Set(list.map((t) => t.category).filter((c) => !CATEGORY_ORDER.includes(c)))];
  return cats
    .map((category) => ({ category, templates: list.filter((t) => t.category === category) }))
    .filter((g) => g.templates.length > 0);
}

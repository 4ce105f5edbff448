// A published generator as the studio's form sees it: its document parsed,
// every node type known to the catalogue, and the pinned parameters as form
// fields (the schema read by the flow editor's own field code).
import { T, fmt } from "../../text/texts";
import { type Canvas, docToCanvas } from "../../flow/canvas";
import { fieldsOf } from "../../flow/cardView";
import type { ParamField } from "../../flow/schema";
import type { FlowDoc, NodeType } from "../../bridge/flowRecords";

export interface PinnedField {
  nodeId: string;
  nodeType: string;
  field: ParamField;
}

export interface ParsedGenerator {
  canvas: Canvas;
  fields: PinnedField[];
}

function isDoc(v: unknown): v is FlowDoc {
  const g = (v as { graph?: { nodes?: unknown; edges?: unknown } } | null)?.graph;
  return !!g && Array.isArray(g.nodes) && Array.isArray(g.edges)
    && g.nodes.every((n) => !!n && typeof n === "object" && typeof n.id === "string" && typeof n.type === "string");
}

export function parseGenerator(text: string, types: NodeType[]): ParsedGenerator | { error: string } {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { error: T.genBadDoc };
  }
  if (!isDoc(doc)) return { error: T.genBadDoc };
  const byKey = new Map(types.map((t) => [t.key, t]));
  const unknown = doc.graph.nodes.find((n) => !byKey.has(n.type));
  if (unknown) return { error: fmt(T.genUnknownType, unknown.type) };
  const canvas = docToCanvas({ ...doc, exposed: doc.exposed ?? {} });
  const fields: PinnedField[] = [];
  // In the order of the graph, each node's pins in the order they were made;
  // pins of removed nodes or of parameters the type no longer has are left out.
  for (const n of canvas.nodes) {
    const own = fieldsOf(byKey.get(n.type));
    for (const name of canvas.exposed[n.id] ?? []) {
      const field = own.find((f) => f.name === name);
      if (field) fields.push({ nodeId: n.id, nodeType: n.type, field });
    }
  }
  return { canvas, fields };
}

// What one card shows, gathered per node: its type and form fields, its
// validation issues and estimate, whether it collapses back into a task card
// and whether its mask is stale. A card whose view is unchanged keeps the
// very same object, so that only the cards that changed draw again.
import { T } from "../text/texts";
import { type Canvas, maskIsStale } from "./canvas";
import { collapsibleCard } from "./expand";
import { type ParamField, paramFields } from "./schema";
import type { GraphEstimate, GraphIssue, GraphNode, NodeEstimate, NodeType } from "../bridge/flowRecords";

export interface CardView {
  node: GraphNode;
  type: NodeType | undefined;
  title: string;
  fields: ParamField[];
  issues: GraphIssue[];
  estimate: NodeEstimate | undefined;
  collapseTo: string | null;
  maskStale: boolean;
}

const fieldCache = new WeakMap<NodeType, ParamField[]>();
const NO_FIELDS: ParamField[] = [];

export function fieldsOf(nt: NodeType | undefined): ParamField[] {
  if (!nt) return NO_FIELDS;
  let f = fieldCache.get(nt);
  if (!f) fieldCache.set(nt, (f = paramFields(nt)));
  return f;
}

const sameIssues = (a: GraphIssue[], b: GraphIssue[]) =>
  a.length === b.length && a.every((x, i) => x.level === b[i].level && x.message === b[i].message);

// The preview card is named after what flows into it: its type's title
// names only pictures.
const PREVIEW = "core:preview";
const PREVIEW_TITLES: Record<string, string> = {
  audio: T.flowPreviewAudio, video: T.flowPreviewVideo, text: T.flowPreviewText,
};

function titleOf(node: GraphNode, type: NodeType | undefined, c: Canvas, byKey: Map<string, NodeType>): string {
  const own = type?.title ?? node.type;
  if (node.type !== PREVIEW) return own;
  const into = c.edges.find((e) => e.to === node.id);
  const from = into && c.nodes.find((n) => n.id === into.from);
  const port = from && byKey.get(from.type)?.outputs.find((p) => p.name === into.from_port);
  return (port && PREVIEW_TITLES[port.type]) ?? own;
}

function same(a: CardView, b: CardView): boolean {
  return a.node === b.node && a.type === b.type && a.title === b.title && a.fields === b.fields && a.collapseTo === b.collapseTo
    && a.maskStale === b.maskStale && a.estimate?.ms === b.estimate?.ms && !a.estimate === !b.estimate
    && sameIssues(a.issues, b.issues);
}

// What every view was made from, besides its own node.
interface Inputs {
  types: NodeType[];
  issues: GraphIssue[];
  estimate: GraphEstimate | null;
  edges: Canvas["edges"];
  expandedFrom: Canvas["expandedFrom"];
  maskBases: Canvas["maskBases"];
}
const madeFrom = new WeakMap<Map<string, CardView>, Inputs>();

export function cardViews(
  prev: Map<string, CardView>, c: Canvas, types: NodeType[], issues: GraphIssue[], estimate: GraphEstimate | null,
): Map<string, CardView> {
  const inputs: Inputs = { types, issues, estimate, edges: c.edges, expandedFrom: c.expandedFrom, maskBases: c.maskBases };
  const before = madeFrom.get(prev);
  // When nothing but some nodes changed, the other nodes keep their views untouched.
  const sameInputs = !!before && (Object.keys(inputs) as (keyof Inputs)[]).every((k) => before[k] === inputs[k]);
  const byKey = new Map<string, NodeType>();
  for (const t of types) if (!byKey.has(t.key)) byKey.set(t.key, t);
  const issuesOf = new Map<string, GraphIssue[]>();
  for (const i of issues) if (i.node) issuesOf.set(i.node, [...(issuesOf.get(i.node) ?? []), i]);
  const estimateOf = new Map(estimate?.nodes.map((n) => [n.nodeId, n]) ?? []);
  const out = new Map<string, CardView>();
  madeFrom.set(out, inputs);
  for (const node of c.nodes) {
    const old = prev.get(node.id);
    if (sameInputs && old?.node === node) {
      out.set(node.id, old);
      continue;
    }
    const type = byKey.get(node.type);
    const fields = fieldsOf(type);
    const view: CardView = {
      node, type, fields,
      title: titleOf(node, type, c, byKey),
      issues: issuesOf.get(node.id) ?? [],
      estimate: estimateOf.get(node.id),
      collapseTo: collapsibleCard(c, node.id),
      maskStale: fields.some((f) => f.kind === "mask") && maskIsStale(c, node.id),
    };
    out.set(node.id, old && same(old, view) ? old : view);
  }
  return out;
}

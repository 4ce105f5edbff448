// The canvas: React Flow over the document's cards and edges. A card's node
// object is kept as long as its place, size, selection and view stay, so
// React Flow draws again only the cards that changed. Moves (once a drag
// ends), resizes, deletions (one undoable step for what one key press took)
// and selections go back into the document; a
// connection the edge rules refuse is named in the status line instead of
// vanishing. A node type or a template can be dropped onto it. A graph just
// loaded is fitted into view once its cards are measured, a template's cards
// moved apart first where they would cover each other.
import { type DragEvent, type RefObject, useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  Background, Controls, ReactFlow, ViewportPortal, applyNodeChanges, useNodesInitialized, useReactFlow,
  type AriaLabelConfig,
  type Connection, type Edge as RfEdge, type EdgeChange, type FinalConnectionState, type NodeChange,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { T, fmt } from "../text/texts";
import { type Canvas, appliedSize, checkEdge, connect, typeOf } from "./canvas";
import { CardNode, type CardRfNode } from "./CardNode";
import type { CardView } from "./cardView";
import { type Rect, type Sizes, apartAfterGrowth, spreadCards } from "./layout";
import { DRAG_MIME } from "./Palette";
import { TEMPLATE_MIME } from "./templates/placement";
import type { NodeType, Pair, Viewport } from "../bridge/flowRecords";
import type { Report } from "./useFlowDocument";

const NODE_TYPES = { card: CardNode };

const DIRECTION: Record<string, string> = { up: "上", down: "下", left: "左", right: "右" };
const ARIA: Partial<AriaLabelConfig> = {
  "node.a11yDescription.default": T.flowNodeHelp,
  "node.a11yDescription.keyboardDisabled": T.flowNodeHelpKeys,
  "node.a11yDescription.ariaLiveMessage": ({ direction, x, y }) => fmt(T.flowNodeMoved, DIRECTION[direction] ?? direction, x, y),
  "edge.a11yDescription.default": T.flowEdgeHelp,
  "controls.ariaLabel": T.flowControls,
  "controls.zoomIn.ariaLabel": T.flowZoomIn,
  "controls.zoomOut.ariaLabel": T.flowZoomOut,
  "controls.fitView.ariaLabel": T.flowFitView,
  "controls.interactive.ariaLabel": T.flowToggleInteractive,
  "minimap.ariaLabel": T.flowMiniMap,
  "handle.ariaLabel": T.flowHandle,
};

// Props of the canvas that never change: new objects on each render would
// make React Flow re-render and re-subscribe its key handlers.
const DELETE_KEYS = ["Delete", "Backspace"];
const PRO = { hideAttribution: true };
const START_VIEWPORT = { x: 0, y: 0, zoom: 1 };
const FIT = { padding: 0.08, maxZoom: 1 };

// A request to fit the graph into view once its cards are measured; `spread`
// moves covering cards apart first. A new `n` is a new request.
export interface Arrange {
  n: number;
  spread: boolean;
}

function cardNode(prev: CardRfNode | undefined, c: Canvas, view: CardView, selected: boolean): CardRfNode {
  const id = view.node.id;
  // A card being dragged is where the pointer has it; the document learns its place when it is let go.
  const [x, y] = prev?.dragging ? [prev.position.x, prev.position.y] : c.positions[id] ?? [0, 0];
  const size = appliedSize(c, id);
  if (prev && prev.position.x === x && prev.position.y === y && prev.data.view === view && !!prev.selected === selected
    && prev.style?.width === size.width && prev.style?.minHeight === size.height
    && prev.width === undefined && prev.height === undefined) return prev;
  // The resize handles fix the node's width and height; the document's size
  // goes in as the width and the least height instead, so that the card's
  // frame grows with what the card shows later.
  const { width: _w, height: _h, ...kept } = prev ?? ({} as Partial<CardRfNode>);
  return {
    ...kept,
    id, type: "card", position: { x, y }, data: { view }, selected,
    style: { width: size.width, minHeight: size.height, maxWidth: size.width ? "none" : undefined },
  };
}

export function FlowCanvas({ canvas, canvasRef, views, types, selected, setSelected, edit, onDelete, measured, report, frame, arrange, onDropType, onDropTemplate }: {
  canvas: Canvas;
  canvasRef: RefObject<Canvas>;
  views: Map<string, CardView>;
  types: NodeType[];
  selected: string | null;
  setSelected(f: (s: string | null) => string | null): void;
  edit(f: (c: Canvas) => Canvas, markDirty?: boolean): void;
  onDelete(nodeIds: string[], edgeIds: string[]): void;
  measured: RefObject<Sizes>;
  report: Report;
  frame: RefObject<HTMLDivElement | null>;
  arrange: Arrange;
  onDropType(key: string, at: Pair): void;
  onDropTemplate?(template: string, at: Pair): void;
}) {
  const rf = useReactFlow();
  const [rfNodes, setRfNodes] = useState<CardRfNode[]>([]);
  const [selectedEdges, setSelectedEdges] = useState<Set<string>>(new Set());

  // The cards follow the document; React Flow keeps its measurements.
  useEffect(() => {
    setRfNodes((prev) => {
      const old = new Map(prev.map((p) => [p.id, p]));
      let changed = prev.length !== canvas.nodes.length;
      const next = canvas.nodes.map((n, i) => {
        const made = cardNode(old.get(n.id), canvas, views.get(n.id)!, n.id === selected);
        if (made !== prev[i]) changed = true;
        return made;
      });
      return changed ? next : prev;
    });
  }, [canvas, views, selected]);

  const initialized = useNodesInitialized();
  const arranged = useRef(arrange.n);
  const fitNext = useRef(false);
  // A template's cards stay spread while they grow (the checks' lines arrive
  // after the first measure) until the user moves, adds or removes a card.
  const spreading = useRef(false);
  const spreadCount = useRef(0);
  const fitted = useRef("");
  // The cards' boxes as last measured, and the cards being resized by hand:
  // a card that grows over a neighbour it was clear of (a run's results
  // coming in) moves that neighbour away, whether or not the layout is
  // still spreading.
  const lastRects = useRef<Record<string, Rect>>({});
  const resizing = useRef(new Set<string>());
  // `box`: the pane's size to judge by, else its size now.
  const allInView = useCallback((rects: Record<string, Rect>, box: { width: number; height: number } | undefined = frame.current?.getBoundingClientRect()) => {
    if (!box) return false;
    const { x, y, zoom } = rf.getViewport();
    const left = -x / zoom, top = -y / zoom, right = left + box.width / zoom, bottom = top + box.height / zoom;
    return Object.values(rects).every((r) => r.x >= left && r.y >= top && r.x + r.width <= right && r.y + r.height <= bottom);
  }, [frame, rf]);
  useEffect(() => {
    if (fitNext.current) {
      fitNext.current = false;
      requestAnimationFrame(() => void rf.fitView(FIT));
      return;
    }
    if (!initialized) return;
    const nodes = rf.getNodes();
    if (nodes.length !== canvasRef.current.nodes.length || nodes.some((n) => !n.measured?.width)) return;
    const rects: Record<string, Rect> = {};
    for (const n of nodes) {
      rects[n.id] = { x: n.position.x, y: n.position.y, width: n.measured!.width!, height: n.measured!.height ?? 0 };
    }
    const before = lastRects.current;
    lastRects.current = rects;
    // Cards moved here are last seen where they go: a card that grows while
    // its move is on its way still counts as grown in place.
    const move = (moved: Record<string, Pair>) => {
      for (const [id, [x, y]] of Object.entries(moved)) rects[id] = { ...rects[id], x, y };
      edit((c) => ({ ...c, positions: { ...c.positions, ...moved } }), false);
    };
    const fresh = arrange.n !== arranged.current;
    if (!fresh && !spreading.current) {
      const moved = apartAfterGrowth(before, rects, resizing.current);
      if (!Object.keys(moved).length) return;
      // A graph that was all in view is fitted again once its cards have moved.
      fitNext.current = allInView(before);
      move(moved);
      return;
    }
    if (fresh) {
      arranged.current = arrange.n;
      spreading.current = arrange.spread;
      spreadCount.current = nodes.length;
    } else if (nodes.length !== spreadCount.current) {
      spreading.current = false;
      return;
    }
    const moved = spreading.current ? spreadCards(rects) : {};
    // The view is fitted again while the spread cards still grow.
    const bounds = Object.values(rects).map((r) => [r.x, r.y, r.width, r.height].map(Math.round).join()).join(";");
    if (Object.keys(moved).length) {
      fitNext.current = true;
      move(moved);
    } else if (fresh || bounds !== fitted.current) {
      requestAnimationFrame(() => void rf.fitView(FIT));
    }
    fitted.current = bounds;
  }, [arrange, initialized, rfNodes, rf, edit, canvasRef, allInView]);

  // The pane changes size under a spread template when a status line comes
  // or goes, and with the window: a graph that was all in view and would
  // no longer be is fitted again.
  useEffect(() => {
    const el = frame.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let last: { width: number; height: number } | null = null;
    const seen = new ResizeObserver(() => {
      const r = el.getBoundingClientRect();
      const size = { width: Math.round(r.width), height: Math.round(r.height) };
      const changed = last && (size.width !== last.width || size.height !== last.height);
      if (changed && (spreading.current || (allInView(lastRects.current, last!) && !allInView(lastRects.current, size)))) {
        void rf.fitView(FIT);
      }
      last = size;
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [frame, rf, allInView]);

  const rfEdges = useMemo<RfEdge[]>(
    () => canvas.edges.map((e) => ({
      id: e.id, source: e.from, sourceHandle: e.from_port, target: e.to, targetHandle: e.to_port,
      selected: selectedEdges.has(e.id),
    })),
    [canvas.edges, selectedEdges],
  );

  const onNodesChange = useCallback((changes: NodeChange<CardRfNode>[]) => {
    setRfNodes((nds) => applyNodeChanges(changes, nds));
    const moved: Record<string, Pair> = {};
    for (const ch of changes) {
      if (ch.type === "position" || ch.type === "remove" || ch.type === "add" || ch.type === "select") spreading.current = false;
      if (ch.type === "position" && ch.position && !ch.dragging) moved[ch.id] = [ch.position.x, ch.position.y];
      else if (ch.type === "dimensions" && ch.dimensions) {
        measured.current[ch.id] = { ...ch.dimensions };
        if (ch.resizing) resizing.current.add(ch.id);
        else resizing.current.delete(ch.id);
        if (ch.resizing !== undefined) {
          const { width, height } = ch.dimensions;
          edit((c) => ({ ...c, sizes: { ...c.sizes, [ch.id]: [width, height] } }));
        }
      } else if (ch.type === "select") setSelected((s) => (ch.selected ? ch.id : s === ch.id ? null : s));
    }
    if (Object.keys(moved).length) edit((c) => ({ ...c, positions: { ...c.positions, ...moved } }));
  }, [edit, measured, setSelected]);

  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    setSelectedEdges((prev) => {
      const next = new Set(prev);
      for (const ch of changes) {
        if (ch.type === "select") {
          if (ch.selected) next.add(ch.id);
          else next.delete(ch.id);
        }
      }
      return next;
    });
  }, []);

  // The cards and edges one deletion takes, together (a card's edges with it).
  const onDeleted = useCallback(({ nodes, edges }: { nodes: CardRfNode[]; edges: RfEdge[] }) =>
    onDelete(nodes.map((n) => n.id), edges.map((e) => e.id)), [onDelete]);

  const onConnect = useCallback((conn: Connection) => {
    report(null);
    const r = connect(canvasRef.current, types, {
      from: conn.source, from_port: conn.sourceHandle ?? "", to: conn.target, to_port: conn.targetHandle ?? "",
    });
    if ("error" in r) return report({ ok: false, text: r.error });
    edit(() => r.canvas);
    if (r.warning) report({ ok: false, text: r.warning });
  }, [types, edit, report, canvasRef]);

  // A line dropped on a port that refuses it: say why.
  const onConnectEnd = useCallback((_: unknown, st: FinalConnectionState) => {
    if (st.isValid !== false || !st.fromHandle || !st.toHandle) return;
    const [out, into] = st.fromHandle.type === "source" ? [st.fromHandle, st.toHandle] : [st.toHandle, st.fromHandle];
    if (out.type === into.type) return;
    const r = connect(canvasRef.current, types, {
      from: out.nodeId, from_port: out.id ?? "", to: into.nodeId, to_port: into.id ?? "",
    });
    if ("error" in r) report({ ok: false, text: r.error });
  }, [types, report, canvasRef]);

  const isValidConnection = useCallback((conn: Connection | RfEdge) => {
    const c = canvasRef.current;
    const a = c.nodes.find((n) => n.id === conn.source);
    const b = c.nodes.find((n) => n.id === conn.target);
    const src = a && typeOf(types, a.type);
    const dst = b && typeOf(types, b.type);
    if (!src || !dst || conn.source === conn.target) return false;
    return checkEdge(src, conn.sourceHandle ?? "", dst, conn.targetHandle ?? "").level !== "error";
  }, [types, canvasRef]);

  const onMoveEnd = useCallback((_: unknown, vp: Viewport) => edit((c) => ({ ...c, viewport: vp }), false), [edit]);

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const key = e.dataTransfer.getData(DRAG_MIME);
    const template = e.dataTransfer.getData(TEMPLATE_MIME);
    if (!key && !template) return;
    const p = rf.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    const at: Pair = [Math.round(p.x), Math.round(p.y)];
    if (key) onDropType(key, at);
    else onDropTemplate?.(template, at);
  };

  return (
    <div ref={frame} className="vx-flow-canvas" data-panel="canvas" onDrop={onDrop} onDragOver={(e) => {
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
    }}>
      <ReactFlow
        nodes={rfNodes}
        edges={rfEdges}
        nodeTypes={NODE_TYPES}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onDelete={onDeleted}
        onConnect={onConnect}
        onConnectEnd={onConnectEnd}
        isValidConnection={isValidConnection}
        onMoveEnd={onMoveEnd}
        defaultViewport={START_VIEWPORT}
        colorMode="dark"
        minZoom={0.1}
        deleteKeyCode={DELETE_KEYS}
        proOptions={PRO}
        ariaLabelConfig={ARIA}
      >
        <Background />
        <Controls />
        <ViewportPortal>
          {canvas.groups.map((g) => (
            <div key={g.id} className="vx-group" data-group={g.id}
              style={{ transform: `translate(${g.x}px, ${g.y}px)`, width: g.width, height: g.height }}>
              <span>{g.title}</span>
            </div>
          ))}
        </ViewportPortal>
      </ReactFlow>
    </div>
  );
}

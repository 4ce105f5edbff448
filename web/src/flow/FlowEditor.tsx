// The flow editor page: palette, canvas, inspector, checks, estimate and the
// run-queue panel, plus the saved-workflow bar (current name, dirty flag,
// save / rename / delete / open). All back-end calls go through the bridge.
import {
  createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type DragEvent,
} from "react";
import {
  Background, Controls, Handle, NodeResizer, Position, ReactFlow, ReactFlowProvider, applyNodeChanges,
  useReactFlow, ViewportPortal, type Connection, type Edge as RfEdge, type EdgeChange, type Node as RfNode, type NodeChange,
  type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import "./flow.css";
import { failureText, invoke } from "../bridge/invoke";
import { fileUrl } from "../bridge/fileUrl";
import { useEvent } from "../bridge/useEvent";
import { T, fmt } from "../text/texts";
import {
  type Canvas, DEFAULT_POSITION, addNode, appliedSize, canvasToDoc, checkEdge, connect, docToCanvas, emptyCanvas,
  maskInputImage, maskIsStale, removeNodes, setParam, typeOf, updateNode,
} from "./canvas";
import { applyCollapse, applyExpansion, collapsibleCard, expandRefusal } from "./expand";
import { MaskPainter } from "./MaskPainter";
import {
  type ParamField, deviceChoices, displayValue, mediaFilter, paletteGroups, paramFields, parseNumber,
} from "./schema";
import type { GraphEstimate, GraphIssue, NodeDevice, NodeType, QueueLimits } from "./types";

type Status = { ok: boolean; text: string } | null;
const DRAG_MIME = "application/x-vexlume-node";

interface EditorApi {
  canvas: Canvas;
  types: NodeType[];
  issues: GraphIssue[];
  estimate: GraphEstimate | null;
  selected: string | null;
  edit(f: (c: Canvas) => Canvas): void;
  expand(id: string): void;
  collapse(id: string): void;
  paintMask(id: string): void;
  pickMedia(id: string, field: ParamField): void;
}

const Editor = createContext<EditorApi | null>(null);
const useEditor = () => useContext(Editor)!;

export function formatMs(ms: number): string {
  const s = Math.round(ms / 100) / 10;
  if (s < 60) return fmt(T.flowSeconds, s);
  const whole = Math.round(ms / 1000);
  return fmt(T.flowMinutes, Math.floor(whole / 60), String(whole % 60).padStart(2, "0"));
}

function CardNode({ id, selected }: NodeProps) {
  const ed = useEditor();
  const node = ed.canvas.nodes.find((n) => n.id === id);
  if (!node) return null;
  const nt = typeOf(ed.types, node.type);
  const fields = nt ? paramFields(nt) : [];
  const issues = ed.issues.filter((i) => i.node === id);
  const est = ed.estimate?.nodes.find((n) => n.nodeId === id);
  const collapseTo = collapsibleCard(ed.canvas, id);
  const hasMask = fields.some((f) => f.kind === "mask");
  return (
    <div
      className={`vx-node${node.enabled ? "" : " vx-node-off"}${issues.some((i) => i.level === "error") ? " vx-node-bad" : ""}`}
      data-node-id={id}
      data-node-type={node.type}
    >
      <NodeResizer isVisible={selected} minWidth={200} minHeight={80} />
      <div className="vx-node-head">
        <span className="vx-node-title">{nt?.title ?? node.type}</span>
        <span className="vx-node-id">{id}</span>
      </div>
      <div className="vx-node-ports">
        <div>
          {(nt?.inputs ?? []).map((p) => (
            <div key={p.name} className="vx-port vx-port-in" data-port-in={p.name}>
              <Handle type="target" position={Position.Left} id={p.name} className={`vx-h vx-t-${p.type}`} />
              {p.label}
              {p.required ? " *" : ""}
            </div>
          ))}
        </div>
        <div>
          {(nt?.outputs ?? []).map((p) => (
            <div key={p.name} className="vx-port vx-port-out" data-port-out={p.name}>
              {p.label}
              <Handle type="source" position={Position.Right} id={p.name} className={`vx-h vx-t-${p.type}`} />
            </div>
          ))}
        </div>
      </div>
      {fields.length > 0 && (
        <dl className="vx-node-params">
          {fields.map((f) => (
            <div key={f.name} data-param-value={f.name}>
              <dt>{f.label}</dt>
              <dd>{displayValue(f, node.params[f.name])}</dd>
            </div>
          ))}
        </dl>
      )}
      {hasMask && maskIsStale(ed.canvas, id) && <p className="vx-note vx-error" data-field="mask-stale">{T.flowMaskStale}</p>}
      {issues.map((i, k) => (
        <p key={k} className={`vx-node-issue vx-${i.level}`} data-field="node-issue" data-level={i.level}>
          {i.message}
        </p>
      ))}
      {est && (
        <p className="vx-note" data-field="node-estimate">
          {est.ms === null ? T.flowEstimateNoSample : `≈ ${formatMs(est.ms)}`}
        </p>
      )}
      <div className="vx-node-actions nodrag">
        {nt?.expandable && (
          <button type="button" data-action="expand" onClick={() => ed.expand(id)}>{T.flowExpand}</button>
        )}
        {collapseTo && (
          <button type="button" data-action="collapse" onClick={() => ed.collapse(id)}>{T.flowCollapse}</button>
        )}
        {hasMask && (
          <button type="button" data-action="paint-mask" onClick={() => ed.paintMask(id)}>{T.flowPaintMask}</button>
        )}
      </div>
    </div>
  );
}

const NODE_TYPES = { card: CardNode };

function NumberInput({ field, value, disabled, onValue }: {
  field: ParamField; value: unknown; disabled?: boolean; onValue(v: number | undefined): void;
}) {
  const shown = typeof value === "number" ? String(value) : "";
  return (
    <input
      className="vx-input"
      type="number"
      defaultValue={shown}
      disabled={disabled}
      min={field.minimum}
      max={field.maximum}
      step={field.kind === "integer" ? 1 : "any"}
      onChange={(e) => {
        const v = parseNumber(field, e.target.value);
        if (v !== null) onValue(v);
      }}
      onBlur={(e) => {
        e.target.value = shown;
      }}
    />
  );
}

function ParamInput({ nodeId, field }: { nodeId: string; field: ParamField }) {
  const ed = useEditor();
  const node = ed.canvas.nodes.find((n) => n.id === nodeId)!;
  const value = node.params[field.name];
  const wired = field.port !== undefined && ed.canvas.edges.some((e) => e.to === nodeId && e.to_port === field.port);
  const set = (v: unknown) => ed.edit((c) => setParam(c, nodeId, field.name, v));
  let input;
  switch (field.kind) {
    case "boolean":
      input = <input type="checkbox" checked={value === true} disabled={wired} onChange={(e) => set(e.target.checked)} />;
      break;
    case "integer":
    case "number":
      input = <NumberInput field={field} value={value} disabled={wired} onValue={set} />;
      break;
    case "enum": {
      const idx = field.options!.findIndex((o) => o.value === value);
      input = (
        <select className="vx-input" value={idx < 0 ? "" : String(idx)} disabled={wired}
          onChange={(e) => set(e.target.value === "" ? undefined : field.options![Number(e.target.value)].value)}>
          {idx < 0 && <option value="">—</option>}
          {field.options!.map((o, i) => (
            <option key={i} value={String(i)}>{o.label}</option>
          ))}
        </select>
      );
      break;
    }
    case "media":
      input = (
        <div className="vx-row vx-tight">
          <input className="vx-input" value={typeof value === "string" ? value : ""} disabled={wired}
            onChange={(e) => set(e.target.value)} />
          <button type="button" data-action="pick" disabled={wired} onClick={() => ed.pickMedia(nodeId, field)}>
            {T.flowPick}
          </button>
        </div>
      );
      break;
    case "mask":
      input = (
        <div className="vx-row vx-tight">
          <input className="vx-input" value={typeof value === "string" ? value : ""}
            onChange={(e) => set(e.target.value === "" ? undefined : e.target.value)} />
          <button type="button" data-action="paint-mask" onClick={() => ed.paintMask(nodeId)}>{T.flowPaintMask}</button>
        </div>
      );
      break;
    default:
      input = (
        <input className="vx-input" value={typeof value === "string" ? value : value === undefined ? "" : JSON.stringify(value)}
          disabled={wired} onChange={(e) => set(e.target.value)} />
      );
  }
  return (
    <div className="vx-field" data-param={field.name} data-kind={field.kind}>
      <label>{field.label}</label>
      {input}
      {wired && <p className="vx-note">{T.flowPortWired}</p>}
      {field.description && <p className="vx-note" data-field="help">{field.description}</p>}
    </div>
  );
}

function Inspector() {
  const ed = useEditor();
  const node = ed.canvas.nodes.find((n) => n.id === ed.selected);
  if (!node) return <p className="vx-note">{T.flowNoSelection}</p>;
  const nt = typeOf(ed.types, node.type);
  const update = (f: Parameters<typeof updateNode>[2]) => ed.edit((c) => updateNode(c, node.id, f));
  return (
    <div data-inspect={node.id}>
      <h3>{nt?.title ?? node.type}</h3>
      {nt?.description && <p className="vx-note">{nt.description}</p>}
      {nt && paramFields(nt).map((f) => <ParamInput key={`${node.id}:${f.name}`} nodeId={node.id} field={f} />)}
      <div className="vx-field" data-param="@enabled">
        <label>
          <input type="checkbox" checked={node.enabled} onChange={(e) => update((n) => ({ ...n, enabled: e.target.checked }))} />
          {T.flowEnabled}
        </label>
      </div>
      {nt && (
        <div className="vx-field" data-param="@device">
          <label>{T.flowDevice}</label>
          <select className="vx-input" value={node.device ?? nt.device}
            onChange={(e) => update((n) => ({ ...n, device: e.target.value as NodeDevice }))}>
            {deviceChoices(nt).map((d) => (
              <option key={d.value} value={d.value}>{d.label}</option>
            ))}
          </select>
        </div>
      )}
      <div className="vx-field" data-param="@retries">
        <label>{T.flowRetries}</label>
        <input className="vx-input" type="number" min={0} step={1} value={node.retries}
          onChange={(e) => {
            const v = Number(e.target.value);
            if (Number.isInteger(v) && v >= 0) update((n) => ({ ...n, retries: v }));
          }} />
      </div>
      <div className="vx-field" data-param="@timeout_ms">
        <label>{T.flowTimeout}</label>
        <input className="vx-input" type="number" min={0} step={1} value={node.timeout_ms ?? ""}
          onChange={(e) => {
            const t = e.target.value.trim();
            const v = Number(t);
            if (t === "") update((n) => ({ ...n, timeout_ms: null }));
            else if (Number.isInteger(v) && v >= 0) update((n) => ({ ...n, timeout_ms: v }));
          }} />
      </div>
      <div className="vx-row">
        <button type="button" data-action="inspect-expand" onClick={() => ed.expand(node.id)}>{T.flowExpand}</button>
      </div>
    </div>
  );
}

function Palette({ types, error, onAdd }: { types: NodeType[]; error: string | null; onAdd(key: string): void }) {
  const groups = useMemo(() => paletteGroups(types), [types]);
  return (
    <aside className="vx-flow-side vx-palette" data-panel="palette">
      <h2>{T.flowPalette}</h2>
      {error && <p className="vx-status vx-error">{error}</p>}
      {groups.map((g) => (
        <section key={g.category} data-palette-group={g.category}>
          <h3>{g.category}</h3>
          {g.types.map((nt) => (
            <div
              key={nt.key}
              className="vx-palette-item"
              draggable
              data-palette-type={nt.key}
              title={nt.description}
              onDragStart={(e) => {
                e.dataTransfer.setData(DRAG_MIME, nt.key);
                e.dataTransfer.effectAllowed = "move";
              }}
              onDoubleClick={() => onAdd(nt.key)}
            >
              {nt.title}
            </div>
          ))}
        </section>
      ))}
    </aside>
  );
}

export function QueuePanel() {
  const [q, setQ] = useState<QueueLimits | null>(null);
  const [status, setStatus] = useState<Status>(null);
  useEffect(() => {
    invoke("flow_list_queue").then(setQ, (e) => setStatus({ ok: false, text: failureText(e) }));
  }, []);
  useEvent<QueueLimits>("flow://queue", setQ);
  const clear = async () => {
    try {
      const n = await invoke("flow_clear_queue");
      setStatus({ ok: true, text: fmt(T.flowQueueCleared, n) });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
  };
  return (
    <section className="vx-flow-box" data-panel="queue">
      <h3>{T.flowQueue}</h3>
      <p className="vx-line" data-field="queue-current">
        {q?.current ? `${T.flowQueueCurrent}${q.current.label || q.current.execution_id}` : T.flowQueueIdle}
      </p>
      {q && q.pending.length === 0 && <p className="vx-note">{T.flowQueueEmpty}</p>}
      <ol className="vx-queue">
        {q?.pending.map((p) => (
          <li key={p.execution_id} data-queue-entry={p.execution_id}>{p.label || p.execution_id}</li>
        ))}
      </ol>
      <button type="button" data-action="clear-queue" onClick={() => void clear()}>{T.flowQueueClear}</button>
      {status && <p className={`vx-status ${status.ok ? "vx-ok" : "vx-error"}`} data-field="queue-status">{status.text}</p>}
    </section>
  );
}

function Checks({ issues, estimate, estimateError }: {
  issues: GraphIssue[]; estimate: GraphEstimate | null; estimateError: string | null;
}) {
  return (
    <>
      <section className="vx-flow-box" data-panel="issues">
        <h3>{T.flowIssues}</h3>
        {issues.length === 0 && <p className="vx-ok">{T.flowNoIssues}</p>}
        <ul className="vx-issues">
          {issues.map((i, k) => (
            <li key={k} className={`vx-${i.level}`} data-field="issue" data-level={i.level} data-node={i.node ?? ""}>
              <strong>{i.level === "error" ? T.flowError : T.flowWarning}</strong>
              {i.node ? ` [${i.node}] ` : " "}
              {i.message}
            </li>
          ))}
        </ul>
      </section>
      <section className="vx-flow-box" data-panel="estimate">
        <h3>{T.flowEstimate}</h3>
        {estimateError && <p className="vx-status vx-error">{estimateError}</p>}
        {estimate && (
          <>
            <p className="vx-line" data-field="estimate-total">{T.flowEstimateTotal}{formatMs(estimate.totalMs)}</p>
            {estimate.unknown > 0 && <p className="vx-note">{fmt(T.flowEstimateUnknown, estimate.unknown)}</p>}
            {estimate.peakVramGb > 0 && <p className="vx-note">{fmt(T.flowEstimatePeak, estimate.peakVramGb.toFixed(1))}</p>}
          </>
        )}
      </section>
    </>
  );
}

function FlowPage() {
  const rf = useReactFlow();
  const [types, setTypes] = useState<NodeType[]>([]);
  const [typesError, setTypesError] = useState<string | null>(null);
  const [canvas, setCanvas] = useState<Canvas>(emptyCanvas);
  const [rfNodes, setRfNodes] = useState<RfNode[]>([]);
  const [selectedEdges, setSelectedEdges] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [current, setCurrent] = useState("");
  const [dirty, setDirty] = useState(false);
  const [saved, setSaved] = useState<string[]>([]);
  const [status, setStatus] = useState<Status>(null);
  const [issues, setIssues] = useState<GraphIssue[]>([]);
  const [estimate, setEstimate] = useState<GraphEstimate | null>(null);
  const [estimateError, setEstimateError] = useState<string | null>(null);
  const [painting, setPainting] = useState<{ id: string; base: string | null } | null>(null);
  const [maskBusy, setMaskBusy] = useState(false);
  const [maskError, setMaskError] = useState<string | null>(null);
  const measured = useRef<Record<string, { width?: number; height?: number }>>({});
  const canvasRef = useRef(canvas);
  canvasRef.current = canvas;

  const fail = (e: unknown) => setStatus({ ok: false, text: failureText(e) });

  // Leaving the page with unsaved changes asks as well.
  useEffect(() => {
    if (!dirty) return;
    const ask = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [dirty]);
  const edit = useCallback((f: (c: Canvas) => Canvas) => {
    setCanvas(f);
    setDirty(true);
  }, []);

  const refreshList = useCallback(() => {
    invoke("flow_list_graphs").then(setSaved, () => setSaved([]));
  }, []);

  useEffect(() => {
    invoke("flow_list_node_types").then(setTypes, (e) => setTypesError(failureText(e)));
    refreshList();
  }, [refreshList]);

  // The cards follow the document; React Flow keeps its measurements.
  useEffect(() => {
    setRfNodes((prev) => {
      const old = new Map(prev.map((p) => [p.id, p]));
      return canvas.nodes.map((n) => {
        const [x, y] = canvas.positions[n.id] ?? DEFAULT_POSITION;
        const size = appliedSize(canvas, n.id);
        const p = old.get(n.id);
        return {
          ...(p ?? {}),
          id: n.id,
          type: "card",
          position: { x, y },
          data: {},
          selected: n.id === selected,
          style: { width: size.width, minHeight: size.height },
        } as RfNode;
      });
    });
  }, [canvas, selected]);

  const rfEdges = useMemo<RfEdge[]>(
    () => canvas.edges.map((e) => ({
      id: e.id, source: e.from, sourceHandle: e.from_port, target: e.to, targetHandle: e.to_port,
      selected: selectedEdges.has(e.id),
    })),
    [canvas.edges, selectedEdges],
  );

  // Checks and the estimate follow every change of the graph.
  const graphJson = useMemo(
    () => JSON.stringify(canvasToDoc(canvas).graph),
    [canvas.nodes, canvas.edges], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const seq = useRef(0);
  useEffect(() => {
    if (types.length === 0) return;
    const mine = ++seq.current;
    const t = setTimeout(() => {
      const graph = JSON.parse(graphJson);
      invoke("flow_validate", { graph }).then(
        (r) => mine === seq.current && setIssues(r),
        (e) => mine === seq.current && setIssues([{ level: "error", message: failureText(e) }]),
      );
      invoke("flow_estimate", { graph }).then(
        (r) => {
          if (mine !== seq.current) return;
          setEstimate(r);
          setEstimateError(null);
        },
        (e) => {
          if (mine !== seq.current) return;
          setEstimate(null);
          setEstimateError(failureText(e));
        },
      );
    }, 250);
    return () => clearTimeout(t);
  }, [graphJson, types]);

  const onNodesChange = useCallback((changes: NodeChange[]) => {
    setRfNodes((nds) => applyNodeChanges(changes, nds));
    const removed: string[] = [];
    const moved: Record<string, [number, number]> = {};
    for (const ch of changes) {
      if (ch.type === "position" && ch.position) moved[ch.id] = [ch.position.x, ch.position.y];
      else if (ch.type === "dimensions" && ch.dimensions) {
        measured.current[ch.id] = { ...ch.dimensions };
        if (ch.resizing !== undefined) {
          const { width, height } = ch.dimensions;
          edit((c) => ({ ...c, sizes: { ...c.sizes, [ch.id]: [width, height] } }));
        }
      } else if (ch.type === "remove") removed.push(ch.id);
      else if (ch.type === "select") setSelected((s) => (ch.selected ? ch.id : s === ch.id ? null : s));
    }
    if (Object.keys(moved).length) edit((c) => ({ ...c, positions: { ...c.positions, ...moved } }));
    if (removed.length) edit((c) => removeNodes(c, removed));
  }, [edit]);

  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    const removed = new Set<string>();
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
    for (const ch of changes) if (ch.type === "remove") removed.add(ch.id);
    if (removed.size) edit((c) => ({ ...c, edges: c.edges.filter((e) => !removed.has(e.id)) }));
  }, [edit]);

  const onConnect = useCallback((conn: Connection) => {
    const r = connect(canvasRef.current, types, {
      from: conn.source, from_port: conn.sourceHandle ?? "", to: conn.target, to_port: conn.targetHandle ?? "",
    });
    if ("error" in r) {
      setStatus({ ok: false, text: r.error });
      return;
    }
    edit(() => r.canvas);
    setStatus(r.warning ? { ok: false, text: r.warning } : null);
  }, [types, edit]);

  const isValidConnection = useCallback((conn: Connection | RfEdge) => {
    const c = canvasRef.current;
    const a = c.nodes.find((n) => n.id === conn.source);
    const b = c.nodes.find((n) => n.id === conn.target);
    const src = a && typeOf(types, a.type);
    const dst = b && typeOf(types, b.type);
    if (!src || !dst || conn.source === conn.target) return false;
    return checkEdge(src, conn.sourceHandle ?? "", dst, conn.targetHandle ?? "").level !== "error";
  }, [types]);

  const place = (key: string, at?: [number, number]) => {
    const nt = typeOf(types, key);
    if (!nt) return;
    let id = "";
    edit((c) => {
      const r = addNode(c, nt, at);
      id = r.id;
      return r.canvas;
    });
    setTimeout(() => id && setSelected(id), 0);
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const key = e.dataTransfer.getData(DRAG_MIME);
    if (!key) return;
    const p = rf.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    place(key, [Math.round(p.x), Math.round(p.y)]);
  };

  // Documents.
  const mayDiscard = () => !dirty || window.confirm(T.flowDiscardConfirm);
  const show = (c: Canvas) => {
    measured.current = {};
    setRfNodes([]);
    setCanvas(c);
    setSelected(null);
    setDirty(false);
    void rf.setViewport(c.viewport ?? { x: 0, y: 0, zoom: 1 });
  };
  const newDoc = () => {
    if (!mayDiscard()) return;
    show(emptyCanvas());
    setName("");
    setCurrent("");
    setStatus(null);
  };
  const load = async (n: string) => {
    if (!mayDiscard()) return;
    try {
      const doc = await invoke("flow_load_graph", { name: n });
      show(docToCanvas(doc));
      setName(n);
      setCurrent(n);
      setStatus(null);
    } catch (e) {
      fail(e);
    }
  };
  const save = async () => {
    try {
      const doc = canvasToDoc({ ...canvasRef.current, viewport: rf.getViewport() }, measured.current);
      const path = await invoke("flow_save_graph", { name, doc });
      const trimmed = name.trim();
      setName(trimmed);
      setCurrent(trimmed);
      setCanvas((c) => ({ ...c, sizes: doc.sizes, viewport: doc.viewport }));
      setDirty(false);
      setStatus({ ok: true, text: T.flowSaved + path });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };
  const rename = async () => {
    try {
      const to = await invoke("flow_rename_graph", { from: current, to: name });
      setName(to);
      setCurrent(to);
      setStatus({ ok: true, text: fmt(T.flowRenamed, to) });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };
  const remove = async () => {
    if (!window.confirm(fmt(T.flowDeleteConfirm, current))) return;
    try {
      await invoke("flow_delete_graph", { name: current });
      const gone = current;
      show(emptyCanvas());
      setName("");
      setCurrent("");
      setStatus({ ok: true, text: fmt(T.flowDeleted, gone) });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };

  // Card actions.
  const expand = async (id: string) => {
    const c = canvasRef.current;
    const refusal = expandRefusal(c, types, id);
    if (refusal) return setStatus({ ok: false, text: refusal });
    const card = c.nodes.find((n) => n.id === id)!;
    try {
      const spec = await invoke("flow_expand_spec", { nodeType: card.type, params: card.params });
      const r = applyExpansion(canvasRef.current, types, id, spec);
      if ("error" in r) return setStatus({ ok: false, text: r.error });
      edit(() => r.canvas);
      setSelected(null);
      setStatus(null);
    } catch (e) {
      fail(e);
    }
  };
  const collapse = async (id: string) => {
    const rec = canvasRef.current.expandedFrom[id];
    if (!rec) return setStatus({ ok: false, text: T.flowNotCollapsible });
    try {
      const spec = await invoke("flow_expand_spec", { nodeType: rec.key, params: rec.params });
      const r = applyCollapse(canvasRef.current, id, spec);
      if ("error" in r) return setStatus({ ok: false, text: r.error });
      edit(() => r.canvas);
      setSelected(null);
      setStatus(null);
    } catch (e) {
      fail(e);
    }
  };
  const paintMask = (id: string) => {
    setMaskError(null);
    setPainting({ id, base: maskInputImage(canvasRef.current, id) });
  };
  const saveMask = async (bytes: number[]) => {
    if (!painting) return;
    setMaskBusy(true);
    try {
      const path = await invoke("flow_write_mask", { bytes });
      const { id, base } = painting;
      edit((c) => {
        const next = setParam(c, id, "mask", path);
        const maskBases = { ...next.maskBases };
        if (base !== null) maskBases[id] = base;
        else delete maskBases[id];
        return { ...next, maskBases };
      });
      setPainting(null);
    } catch (e) {
      setMaskError(failureText(e));
    } finally {
      setMaskBusy(false);
    }
  };
  const pickMedia = async (id: string, field: ParamField) => {
    try {
      const chosen = await invoke("plugin:dialog|open", {
        options: { multiple: false, directory: false, filters: [mediaFilter(field.media)] },
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path === "string") edit((c) => setParam(c, id, field.name, path));
    } catch (e) {
      setStatus({ ok: false, text: T.flowPickFailed + failureText(e) });
    }
  };

  const api: EditorApi = {
    canvas, types, issues, estimate, selected, edit,
    expand: (id) => void expand(id),
    collapse: (id) => void collapse(id),
    paintMask,
    pickMedia: (id, f) => void pickMedia(id, f),
  };

  return (
    <Editor.Provider value={api}>
      <section className="vx-page vx-flow" data-page="flow">
        <div className="vx-flow-bar">
          <input className="vx-input vx-flow-name" data-field="graph-name" value={name}
            placeholder={T.flowUntitled} onChange={(e) => setName(e.target.value)} />
          {dirty && <span className="vx-dirty" data-field="dirty">{T.flowUnsaved}</span>}
          <button type="button" data-action="new" onClick={newDoc}>{T.flowNew}</button>
          <button type="button" data-action="save" onClick={() => void save()}>{T.flowSave}</button>
          <button type="button" data-action="rename" disabled={!current} onClick={() => void rename()}>{T.flowRename}</button>
          <button type="button" data-action="delete" disabled={!current} onClick={() => void remove()}>{T.flowDelete}</button>
          {status && (
            <span className={`vx-status ${status.ok ? "vx-ok" : "vx-error"}`} data-field="flow-status">{status.text}</span>
          )}
        </div>
        <div className="vx-flow-body">
          <Palette types={types} error={typesError} onAdd={(k) => place(k)} />
          <div className="vx-flow-canvas" data-panel="canvas" onDragOver={(e) => {
            e.preventDefault();
            e.dataTransfer.dropEffect = "move";
          }} onDrop={onDrop}>
            <ReactFlow
              nodes={rfNodes}
              edges={rfEdges}
              nodeTypes={NODE_TYPES}
              onNodesChange={onNodesChange}
              onEdgesChange={onEdgesChange}
              onConnect={onConnect}
              isValidConnection={isValidConnection}
              onMoveEnd={(_, vp) => setCanvas((c) => ({ ...c, viewport: vp }))}
              defaultViewport={{ x: 0, y: 0, zoom: 1 }}
              colorMode="dark"
              minZoom={0.1}
              deleteKeyCode={["Delete", "Backspace"]}
              proOptions={{ hideAttribution: true }}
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
          <aside className="vx-flow-side vx-flow-right">
            <section className="vx-flow-box" data-panel="inspector">
              <h2>{T.flowInspector}</h2>
              <Inspector />
            </section>
            <Checks
              issues={issues.filter((i) => !i.node || canvas.nodes.some((n) => n.id === i.node))}
              estimate={estimate}
              estimateError={estimateError}
            />
            <section className="vx-flow-box" data-panel="saved">
              <h3>{T.flowSavedGraphs}</h3>
              {saved.length === 0 && <p className="vx-note">{T.flowNoSavedGraphs}</p>}
              {saved.map((n) => (
                <button key={n} type="button" className={`vx-saved${n === current ? " vx-current" : ""}`}
                  data-saved-graph={n} onClick={() => void load(n)}>{n}</button>
              ))}
            </section>
            <QueuePanel />
          </aside>
        </div>
        {painting && (
          <MaskPainter
            baseUrl={painting.base ? fileUrl(painting.base) : null}
            busy={maskBusy}
            error={maskError}
            onCancel={() => setPainting(null)}
            onSave={(b) => void saveMask(b)}
          />
        )}
      </section>
    </Editor.Provider>
  );
}

export function FlowEditor() {
  return (
    <ReactFlowProvider>
      <FlowPage />
    </ReactFlowProvider>
  );
}

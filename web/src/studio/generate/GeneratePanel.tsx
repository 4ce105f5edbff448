// The "素材生成" tab: pick a published generator, fill in the parameters
// its author pinned, and run its flow with those values laid over the
// stored ones. The output nodes' files show with their media and drag onto
// the timeline like the other panels' items.
import { type PointerEvent as ReactPointerEvent, useEffect, useMemo, useRef, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { fileUrl } from "../../bridge/fileUrl";
import { T, fmt } from "../../text/texts";
import type { GeneratorRecord } from "../../bridge/records";
import { type Canvas, canvasToDoc, setParam } from "../../flow/canvas";
import { EditorContext, type EditorActions } from "../../flow/editorContext";
import { ParamInput } from "../../flow/ParamInput";
import { shownAs } from "../../flow/run/NodeOutputs";
import { mediaFilter } from "../../flow/schema";
import type { NodeType } from "../../bridge/flowRecords";
import { fileName } from "../document";
import { type DraggedMedia, refreshAssets } from "../session";
import { type ParsedGenerator, parseGenerator } from "./generator";

interface Output {
  key: string;
  value: string;
  as: ReturnType<typeof shownAs>;
}

// The files and texts of the output nodes of a finished run.
function outputsOf(canvas: Canvas, types: NodeType[], nodes: { nodeId: string; nodeType: string; outputs: Record<string, unknown> }[]) {
  const out: Output[] = [];
  for (const r of nodes) {
    const nt = types.find((t) => t.key === r.nodeType);
    if (!nt?.is_output || !canvas.nodes.some((n) => n.id === r.nodeId)) continue;
    for (const [name, value] of Object.entries(r.outputs ?? {})) {
      if (typeof value !== "string" || value === "") continue;
      out.push({ key: `${r.nodeId}.${name}`, value, as: shownAs(nt.outputs.find((p) => p.name === name)?.type, value) });
    }
  }
  return out;
}

function Form({ gen, parsed, types, grab }: {
  gen: GeneratorRecord; parsed: ParsedGenerator; types: NodeType[]; grab(e: ReactPointerEvent, m: DraggedMedia): void;
}) {
  const [canvas, setCanvas] = useState(parsed.canvas);
  const canvasRef = useRef(canvas);
  canvasRef.current = canvas;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outputs, setOutputs] = useState<Output[]>([]);

  const actions = useMemo<EditorActions>(() => {
    const edit = (f: (c: Canvas) => Canvas) => {
      canvasRef.current = f(canvasRef.current);
      setCanvas(canvasRef.current);
    };
    const none = () => {};
    return {
      edit, expand: none, collapse: none, paintMask: none,
      pickMedia: (id, field) => {
        invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [mediaFilter(field.media)] } }).then(
          (chosen) => {
            const path = Array.isArray(chosen) ? chosen[0] : chosen;
            if (typeof path === "string") edit((c) => setParam(c, id, field.name, path));
          },
          (e) => setError(failureText(e)),
        );
      },
    };
  }, []);

  const run = async () => {
    setBusy(true);
    setError(null);
    setOutputs([]);
    try {
      const { graph } = canvasToDoc(canvasRef.current);
      const outcome = await invoke("flow_run", {
        graph, executionId: crypto.randomUUID(), label: gen.name, targets: null, refresh: false,
      });
      if (outcome.status !== "succeeded") setError(fmt(T.genFailed, outcome.error ?? outcome.status));
      setOutputs(outputsOf(canvasRef.current, types, outcome.nodes));
    } catch (e) {
      setError(fmt(T.genFailed, failureText(e)));
    } finally {
      setBusy(false);
      void refreshAssets();
    }
  };

  return (
    <EditorContext.Provider value={actions}>
      <div className="vx-gen-form" data-field="generator-form" data-generator={gen.name}>
        {parsed.fields.length === 0 && <p className="vx-note">{T.genNoPinned}</p>}
        {parsed.fields.map(({ nodeId, nodeType, field }) => (
          <div key={`${nodeId}:${field.name}`} data-node={nodeId}>
            <ParamInput nodeId={nodeId} nodeType={nodeType} field={field}
              value={canvas.nodes.find((n) => n.id === nodeId)?.params[field.name]} wired={false} />
          </div>
        ))}
        <button type="button" data-action="generate" disabled={busy} onClick={() => void run()}>
          {busy ? T.genRunning : T.genRun}
        </button>
        {error && <p className="vx-note vx-error" data-field="generate-error">{error}</p>}
        {outputs.length > 0 && (
          <ul className="vx-st-items" data-field="generate-outputs">
            {outputs.map((o) => {
              const media = o.as === "image" || o.as === "video" || o.as === "audio";
              return (
                <li key={o.key} data-output={o.key} data-shown={o.as}
                  onPointerDown={(e) => media && grab(e, { path: o.value, name: fileName(o.value), kind: o.as })}>
                  {media && <span className="vx-st-item-name">{fileName(o.value)}</span>}
                  {o.as === "image" && <img className="vx-gen-image" src={fileUrl(o.value)} alt={o.key} draggable={false} />}
                  {o.as === "video" && <video className="vx-gen-image" src={fileUrl(o.value)} muted />}
                  {o.as === "audio" && <audio src={fileUrl(o.value)} controls onPointerDown={(e) => e.stopPropagation()} />}
                  {!media && <p className="vx-node-text">{o.value}</p>}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </EditorContext.Provider>
  );
}

export function GeneratePanel({ grab }: { grab(e: ReactPointerEvent, m: DraggedMedia): void }) {
  const [list, setList] = useState<GeneratorRecord[]>([]);
  const [types, setTypes] = useState<NodeType[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [error, setError] = useState<string | null>(null);

  const load = () => {
    setError(null);
    Promise.all([invoke("generator_list"), invoke("flow_list_node_types")]).then(
      ([g, t]) => {
        setList(g);
        setTypes(t);
      },
      (e) => setError(failureText(e)),
    );
  };
  useEffect(load, []);

  const gen = list.find((g) => g.id === chosen);
  const parsed = useMemo(() => (gen && types ? parseGenerator(gen.doc, types) : null), [gen, types]);
  return (
    <div className="vx-gen-panel" data-field="generate">
      <div className="vx-row vx-tight">
        <select className="vx-input" data-field="generator-pick" value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">{T.genPick}</option>
          {list.map((g) => <option key={g.id} value={g.id}>{g.name}</option>)}
        </select>
        <button type="button" data-action="refresh-generators" onClick={load}>{T.studioRefresh}</button>
      </div>
      {error && <p className="vx-note vx-error" data-field="generate-error">{error}</p>}
      {types && list.length === 0 && <p className="vx-note">{T.genNone}</p>}
      {parsed && "error" in parsed && <p className="vx-note vx-error" data-field="generate-error">{parsed.error}</p>}
      {gen && parsed && !("error" in parsed) && <Form key={`${gen.id}:${gen.updated_at}`} gen={gen} parsed={parsed} types={types!} grab={grab} />}
    </div>
  );
}

// What a card or the inspector asks of the editor: open a task card into its
// operator chain and close it again, paint its mask (the painter's state
// lives here), and pick a media file. Each action clears the last status
// first. The returned actions never change, so the context holding them
// re-renders no card.
import { useMemo, useRef, useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import { T } from "../text/texts";
import { maskInputImage, setParam } from "./canvas";
import type { EditorActions } from "./editorContext";
import { applyCollapse, applyExpansion, expandRefusal } from "./expand";
import { type ParamField, mediaFilter } from "./schema";
import type { NodeType } from "../bridge/flowRecords";
import type { FlowDocument, Report } from "./useFlowDocument";

export function useCardActions(doc: FlowDocument, types: NodeType[], report: Report) {
  const [painting, setPainting] = useState<{ id: string; base: string | null } | null>(null);
  const [maskBusy, setMaskBusy] = useState(false);
  const [maskError, setMaskError] = useState<string | null>(null);
  const typesRef = useRef(types);
  typesRef.current = types;
  const { canvasRef, edit, measured, setSelected } = doc;

  const actions = useMemo<EditorActions>(() => {
    const fail = (e: unknown) => report({ ok: false, text: failureText(e) });
    const expand = async (id: string) => {
      report(null);
      const refusal = expandRefusal(canvasRef.current, typesRef.current, id);
      if (refusal) return report({ ok: false, text: refusal });
      const card = canvasRef.current.nodes.find((n) => n.id === id)!;
      try {
        const spec = await invoke("flow_expand_spec", { nodeType: card.type, params: card.params });
        const r = applyExpansion(canvasRef.current, typesRef.current, id, spec, measured.current);
        if ("error" in r) return report({ ok: false, text: r.error });
        edit(() => r.canvas);
        setSelected(null);
      } catch (e) {
        fail(e);
      }
    };
    const collapse = async (id: string) => {
      report(null);
      const rec = canvasRef.current.expandedFrom[id];
      if (!rec) return report({ ok: false, text: T.flowNotCollapsible });
      try {
        const spec = await invoke("flow_expand_spec", { nodeType: rec.key, params: rec.params });
        const r = applyCollapse(canvasRef.current, id, spec);
        if ("error" in r) return report({ ok: false, text: r.error });
        edit(() => r.canvas);
        setSelected(null);
      } catch (e) {
        fail(e);
      }
    };
    const pickMedia = async (id: string, field: ParamField) => {
      report(null);
      try {
        const chosen = await invoke("plugin:dialog|open", {
          options: { multiple: false, directory: false, filters: [mediaFilter(field.media)] },
        });
        const path = Array.isArray(chosen) ? chosen[0] : chosen;
        if (typeof path === "string") edit((c) => setParam(c, id, field.name, path));
      } catch (e) {
        report({ ok: false, text: T.flowPickFailed + failureText(e) });
      }
    };
    return {
      edit: (f) => edit(f),
      expand: (id) => void expand(id),
      collapse: (id) => void collapse(id),
      paintMask: (id) => {
        report(null);
        setMaskError(null);
        setPainting({ id, base: maskInputImage(canvasRef.current, id) });
      },
      pickMedia: (id, f) => void pickMedia(id, f),
    };
  }, [canvasRef, edit, measured, setSelected, report]);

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

  return { actions, painting, maskBusy, maskError, saveMask, cancelMask: () => setPainting(null) };
}

// The document the editor works on: the canvas with its selection, the name
// box, the saved graph it belongs to and the dirty flag; new, open, save
// (asking before it replaces another saved graph), rename and delete; the
// cards and edges deleted from the canvas, put back newest first by undo; and
// the working graph kept outside the page, taken back when the page opens.
import { useCallback, useEffect, useRef, useState } from "react";
import { useReactFlow } from "@xyflow/react";
import { failureText, invoke } from "../bridge/invoke";
import { T, fmt } from "../text/texts";
import { type Canvas, type Removal, canvasToDoc, docToCanvas, emptyCanvas, removeElements, restoreRemoval } from "./canvas";
import { pushUndo } from "../undo";
import type { Sizes } from "./layout";
import type { Viewport } from "../bridge/flowRecords";
import { flushWorking, keepWorking, recallWorking } from "./workingGraph";

export type Status = { ok: boolean; text: string } | null;
export type Report = (s: Status) => void;

export function useFlowDocument(report: Report) {
  const rf = useReactFlow();
  const [canvas, setCanvas] = useState<Canvas>(emptyCanvas);
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [current, setCurrent] = useState("");
  const [dirty, setDirty] = useState(false);
  const [saved, setSaved] = useState<string[]>([]);
  const [ready, setReady] = useState(false);
  // The latest canvas, ahead of the render: edits apply to it one after the other.
  const canvasRef = useRef(canvas);
  // Set by the user's first edit, typed name or opened document: a working
  // graph recalled after that would replace their work, so it is not applied.
  const touched = useRef(false);
  const measured = useRef<Sizes>({});
  // A document's viewport waits until the canvas can take it.
  const rfRef = useRef(rf);
  rfRef.current = rf;
  const pendingViewport = useRef<Viewport | null>(null);
  const applyViewport = useCallback(() => {
    const vp = pendingViewport.current;
    if (!vp || !rfRef.current.viewportInitialized) return;
    pendingViewport.current = null;
    void rfRef.current.setViewport(vp);
  }, []);
  useEffect(applyViewport, [rf, applyViewport]);

  const edit = useCallback((f: (c: Canvas) => Canvas, markDirty = true) => {
    const next = f(canvasRef.current);
    if (next === canvasRef.current) return;
    if (markDirty) touched.current = true;
    canvasRef.current = next;
    setCanvas(next);
    if (markDirty) setDirty(true);
  }, []);

  // The deletions made on this document, newest first.
  const removals = useRef<Removal[]>([]);
  const [canUndo, setCanUndo] = useState(false);
  const keepRemovals = useCallback((h: Removal[]) => {
    removals.current = h;
    setCanUndo(h.length > 0);
  }, []);

  const deleteElements = useCallback((nodeIds: string[], edgeIds: string[]) => {
    const r = removeElements(canvasRef.current, nodeIds, edgeIds);
    if (!r) return;
    edit(() => r.canvas);
    keepRemovals(pushUndo(removals.current, r.removal));
  }, [edit, keepRemovals]);

  const undoDelete = useCallback(() => {
    const [last, ...rest] = removals.current;
    if (!last) return;
    keepRemovals(rest);
    const r = restoreRemoval(canvasRef.current, last);
    edit(() => r.canvas);
    if (r.ids.length) setSelected(r.ids[0]);
  }, [edit, keepRemovals]);

  const show = useCallback((c: Canvas, asName: string, asCurrent: string, isDirty: boolean) => {
    keepRemovals([]);
    measured.current = {};
    canvasRef.current = c;
    setCanvas(c);
    setSelected(null);
    setName(asName);
    setCurrent(asCurrent);
    setDirty(isDirty);
    pendingViewport.current = c.viewport ?? { x: 0, y: 0, zoom: 1 };
    applyViewport();
  }, [applyViewport, keepRemovals]);

  const refreshList = useCallback(() => {
    invoke("flow_list_graphs").then(setSaved, () => setSaved([]));
  }, []);

  // Take the working graph back: the one of this page load, or the one the
  // program kept from before a restart (then said so).
  useEffect(() => {
    let live = true;
    refreshList();
    void recallWorking().then((r) => {
      if (!live) return;
      if (r && !touched.current) {
        show(docToCanvas(r.graph.doc), r.graph.name, r.graph.current, r.graph.dirty);
        if (r.fromProgram && r.graph.dirty && r.graph.doc.graph.nodes.length) report({ ok: true, text: T.flowRestored });
      }
      setReady(true);
    });
    return () => {
      live = false;
    };
  }, [refreshList, show, report]);

  // Every change is kept; leaving the page writes at once.
  useEffect(() => {
    if (!ready) return;
    keepWorking(() => ({ name, current, dirty, doc: canvasToDoc(canvas) }));
  }, [ready, canvas, name, current, dirty]);
  useEffect(() => {
    const leave = () => void flushWorking();
    window.addEventListener("pagehide", leave);
    return () => {
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, []);

  // Closing the page with unsaved changes asks as well.
  useEffect(() => {
    if (!dirty) return;
    const ask = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [dirty]);

  const fail = (e: unknown) => report({ ok: false, text: failureText(e) });
  const mayDiscard = () => !dirty || window.confirm(T.flowDiscardConfirm);

  const typeName = (n: string) => {
    touched.current = true;
    setName(n);
  };

  const newDoc = () => {
    report(null);
    touched.current = true;
    if (mayDiscard()) show(emptyCanvas(), "", "", false);
  };

  const load = async (n: string) => {
    report(null);
    touched.current = true;
    if (!mayDiscard()) return;
    try {
      const doc = await invoke("flow_load_graph", { name: n });
      show(docToCanvas(doc), n, n, false);
    } catch (e) {
      fail(e);
    }
  };

  const save = async () => {
    report(null);
    const trimmed = name.trim();
    try {
      if (trimmed && trimmed !== current) {
        const names = await invoke("flow_list_graphs");
        if (names.includes(trimmed) && !window.confirm(fmt(T.flowOverwriteConfirm, trimmed))) return;
      }
      const doc = canvasToDoc({ ...canvasRef.current, viewport: rf.getViewport() });
      const path = await invoke("flow_save_graph", { name, doc });
      setName(trimmed);
      setCurrent(trimmed);
      edit((c) => ({ ...c, sizes: doc.sizes, viewport: doc.viewport }), false);
      setDirty(false);
      report({ ok: true, text: T.flowSaved + path });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };

  // Puts a document that no saved graph stands behind (a template, an
  // imported package) on the canvas as unsaved work; asks first when it
  // would replace unsaved cards. False when the user kept their work.
  const replace = (c: Canvas, asName = "") => {
    report(null);
    touched.current = true;
    if (canvasRef.current.nodes.length > 0 && !mayDiscard()) return false;
    show(c, asName, "", true);
    return true;
  };

  const rename = async () => {
    report(null);
    try {
      const to = await invoke("flow_rename_graph", { from: current, to: name });
      setName(to);
      setCurrent(to);
      report({ ok: true, text: fmt(T.flowRenamed, to) });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };

  const remove = async () => {
    report(null);
    if (!window.confirm(fmt(T.flowDeleteConfirm, current))) return;
    try {
      await invoke("flow_delete_graph", { name: current });
      const gone = current;
      show(emptyCanvas(), "", "", false);
      report({ ok: true, text: fmt(T.flowDeleted, gone) });
      refreshList();
    } catch (e) {
      fail(e);
    }
  };

  return {
    canvas, canvasRef, measured, edit, selected, setSelected, name, setName: typeName, current, dirty, saved,
    newDoc, load, save, rename, remove, replace, deleteElements, undoDelete, canUndo,
  };
}

export type FlowDocument = ReturnType<typeof useFlowDocument>;

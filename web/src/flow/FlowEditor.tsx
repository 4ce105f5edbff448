// The flow editor page: the saved-workflow bar above, the palette on the
// left, the canvas, and on the right the inspector, the generators in app
// mode, the checks, the estimate, the run log, the run queue, the saved
// workflows and the resource dock; the run, undo, app-mode and package
// controls in the toolbar, and Ctrl+Z putting back what Delete took. The
// pieces live in their own
// files; this one wires the document, the checks, the card actions, the runs
// and the dock together.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ReactFlowProvider, useReactFlow } from "@xyflow/react";
import "./flow.css";
import { failureText, invoke } from "../bridge/invoke";
import { fileUrl } from "../bridge/fileUrl";
import { T, fmt } from "../text/texts";
import { addNode, canvasToDoc, docToCanvas, typeOf } from "./canvas";
import { type CardView, cardViews } from "./cardView";
import { AppModeToggle } from "./appmode/AppModeToggle";
import { GeneratorList } from "./appmode/GeneratorList";
import { Checks } from "./Checks";
import { EditorContext } from "./editorContext";
import { type Arrange, FlowCanvas } from "./FlowCanvas";
import { Inspector } from "./Inspector";
import { CARD_SIZE } from "./layout";
import { MaskPainter } from "./MaskPainter";
import { Palette } from "./Palette";
import { Section, SidePanel } from "./panels";
import { Dock, type DockTab } from "./panels/Dock";
import { PackageButtons } from "./panels/PackageButtons";
import type { PackageImportResult } from "../bridge/panelRecords";
import { QueuePanel } from "./QueuePanel";
import { RunBar, RunRefusal } from "./run/RunBar";
import { RunContext, type RunView } from "./run/runContext";
import { RunLog } from "./run/RunLog";
import { useFlowRun } from "./run/useFlowRun";
import { SavedBar, SavedList } from "./SavedBar";
import { templateCanvas } from "./templates/placement";
import type { FlowTemplate, NodeType, Pair } from "../bridge/flowRecords";
import { useCardActions } from "./useCardActions";
import { type Status, useFlowDocument } from "./useFlowDocument";
import { useGraphChecks } from "./useGraphChecks";
import { typingIn } from "../undo";

function FlowPage() {
  const rf = useReactFlow();
  const [status, setStatus] = useState<Status>(null);
  const [types, setTypes] = useState<NodeType[]>([]);
  const [typesError, setTypesError] = useState<string | null>(null);
  const doc = useFlowDocument(setStatus);
  const { canvas, edit, selected, setSelected } = doc;
  const label = useRef("");
  label.current = doc.name || doc.current;
  const runs = useFlowRun(
    useCallback(() => canvasToDoc(doc.canvasRef.current).graph, [doc.canvasRef]),
    useCallback(() => label.current, []),
  );
  const checks = useGraphChecks(canvas, types, runs.finished);
  const cards = useCardActions(doc, types, setStatus);
  const frame = useRef<HTMLDivElement>(null);
  const shownRun = runs.state.shown ? runs.state.runs[runs.state.shown] : undefined;
  const cardRun = runs.state.cards ? runs.state.runs[runs.state.cards] : undefined;
  const { run, setOutputs, dropRefusal } = runs;
  // A refusal is about the graph it was given; an edit of the graph clears it.
  useEffect(dropRefusal, [canvas.nodes, canvas.edges, dropRefusal]);
  // So does the dependency check passing on the graph the validator finds no
  // error in: the models and workers it lacked are in place now.
  const graphValid = !checks.issues.some((i) => i.level === "error");
  const depsReady = useCallback(() => {
    if (graphValid) dropRefusal();
  }, [graphValid, dropRefusal]);
  const [appMode, setAppMode] = useState(false);
  const runView = useMemo<RunView>(
    () => ({ nodes: cardRun?.nodes ?? {}, runTo: (id) => void run([id]), setOutputs }),
    [cardRun?.nodes, run, setOutputs],
  );

  // Read again once a plugin install brings new node types.
  const loadTypes = useCallback(() => {
    invoke("flow_list_node_types").then((t) => (setTypes(t), setTypesError(null)), (e) => setTypesError(failureText(e)));
  }, []);
  useEffect(loadTypes, [loadTypes]);
  const [dockTab, setDockTab] = useState<DockTab | null>(null);

  // A graph just loaded is fitted into view; a template's cards are moved
  // apart first where their sizes make them cover each other.
  const [arrange, setArrange] = useState<Arrange>({ n: 0, spread: false });
  const fit = useCallback((spread: boolean) => setArrange((a) => ({ n: a.n + 1, spread })), []);

  // A template or an imported package becomes the canvas, unsaved.
  const loadTemplate = useCallback((t: FlowTemplate, at?: Pair) => {
    const r = templateCanvas(t, types, at);
    if (!doc.replace(r.canvas)) return;
    fit(true);
    setStatus({
      ok: true,
      text: r.skipped.length ? fmt(T.templateSkipped, t.name, r.skipped.join(", ")) : fmt(T.templateLoaded, t.name),
    });
  }, [types, doc, fit]);
  const dropTemplate = useCallback((text: string, at: Pair) => {
    try {
      loadTemplate(JSON.parse(text) as FlowTemplate, at);
    } catch {
      // not one of ours
    }
  }, [loadTemplate]);
  const imported = (r: PackageImportResult) => {
    if (!doc.replace(docToCanvas(r.doc), r.name)) return;
    fit(false);
    setStatus({ ok: true, text: fmt(T.packageImported, r.name) });
    setDockTab("deps");
  };

  const previous = useRef(new Map<string, CardView>());
  const views = useMemo(() => {
    previous.current = cardViews(previous.current, canvas, types, checks.issues, checks.estimate);
    return previous.current;
  }, [canvas.nodes, canvas.edges, canvas.expandedFrom, canvas.maskBases, types, checks.issues, checks.estimate]);

  // A card placed by double click goes near the centre of the view, clear of
  // the cards already there; a dropped card where it was dropped.
  const place = useCallback((key: string, at?: Pair) => {
    const nt = typeOf(types, key);
    if (!nt) return;
    setStatus(null);
    const box = frame.current?.getBoundingClientRect();
    const centre = box ? rf.screenToFlowPosition({ x: box.left + box.width / 2, y: box.top + box.height / 2 }) : { x: 0, y: 0 };
    const near: Pair = [Math.round(centre.x - CARD_SIZE.width / 2), Math.round(centre.y - CARD_SIZE.height / 2)];
    const r = addNode(doc.canvasRef.current, nt, at, near);
    edit(() => r.canvas);
    setSelected(r.id);
  }, [types, edit, setSelected, rf, doc.canvasRef]);

  const pick = useCallback((id: string) => {
    setSelected(id);
    const n = rf.getInternalNode(id);
    if (n) {
      const w = n.measured.width ?? CARD_SIZE.width;
      const h = n.measured.height ?? CARD_SIZE.height;
      void rf.setCenter(n.internals.positionAbsolute.x + w / 2, n.internals.positionAbsolute.y + h / 2, { zoom: rf.getZoom() });
    }
  }, [rf, setSelected]);

  const node = canvas.nodes.find((n) => n.id === selected);
  const shownIssues = useMemo(
    () => checks.issues.filter((i) => !i.node || canvas.nodes.some((n) => n.id === i.node)),
    [checks.issues, canvas.nodes],
  );
  // Ctrl+Z outside a text field puts back the last deletion.
  const undoDelete = useRef(doc.undoDelete);
  undoDelete.current = doc.undoDelete;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== "z" || typingIn(e)) return;
      e.preventDefault();
      undoDelete.current();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const load = useRef(doc.load);
  load.current = doc.load;
  const open = useCallback((n: string) => void load.current(n), []);

  return (
    <EditorContext.Provider value={cards.actions}>
    <RunContext.Provider value={runView}>
      <section className="vx-page vx-flow" data-page="flow" data-checks={checks.settled ? "settled" : "pending"}>
        <SavedBar doc={doc} status={status} notes={<RunRefusal flow={runs} />}>
          <RunBar flow={runs}>
            <button type="button" data-action="undo-delete" disabled={!doc.canUndo} title={T.flowUndoTitle}
              onClick={doc.undoDelete}>{T.flowUndo}</button>
          </RunBar>
          <AppModeToggle on={appMode} set={setAppMode} />
          <PackageButtons name={doc.name} doc={() => canvasToDoc(doc.canvasRef.current)}
            report={setStatus} onImported={imported} />
        </SavedBar>
        <div className="vx-flow-body">
          <SidePanel id="palette" side="left" width={220} collapseLabel={T.flowCollapsePalette} expandLabel={T.flowExpandPalette}>
            <Palette types={types} error={typesError} onAdd={place} />
          </SidePanel>
          <FlowCanvas
            canvas={canvas} canvasRef={doc.canvasRef} views={views} types={types} selected={selected}
            setSelected={setSelected} edit={edit} onDelete={doc.deleteElements} measured={doc.measured} report={setStatus} frame={frame}
            arrange={arrange} onDropType={place} onDropTemplate={dropTemplate}
          />
          <SidePanel id="side" side="right" width={320} collapseLabel={T.flowCollapseSide} expandLabel={T.flowExpandSide}>
            <Section id="inspector" title={T.flowInspector} className="vx-inspector">
              <Inspector node={node} type={node && typeOf(types, node.type)} edges={canvas.edges}
                pinned={appMode && node ? canvas.exposed[node.id] ?? [] : undefined} />
            </Section>
            <div className="vx-side-rest">
              {appMode && (
                <Section id="generators" title={T.appGenerators}>
                  <GeneratorList docNow={() => canvasToDoc(doc.canvasRef.current)} />
                </Section>
              )}
              <Checks empty={canvas.nodes.length === 0} checked={checks.checked} issues={shownIssues}
                estimate={checks.estimate} estimateError={checks.estimateError} onPick={pick} />
              <RunLog run={shownRun} />
              <QueuePanel onCancel={runs.cancel} />
              <Section id="saved" title={T.flowSavedGraphs}>
                <SavedList saved={doc.saved} current={doc.current} onOpen={open} />
              </Section>
              <Dock canvas={canvas} tab={dockTab} setTab={setDockTab} onPluginInstalled={loadTypes}
                onLoadTemplate={loadTemplate} onDepsReady={depsReady} />
            </div>
          </SidePanel>
        </div>
        {cards.painting && (
          <MaskPainter
            baseUrl={cards.painting.base ? fileUrl(cards.painting.base) : null}
            busy={cards.maskBusy}
            error={cards.maskError}
            onCancel={cards.cancelMask}
            onSave={(b) => void cards.saveMask(b)}
          />
        )}
      </section>
    </RunContext.Provider>
    </EditorContext.Provider>
  );
}

export function FlowEditor() {
  return (
    <ReactFlowProvider>
      <FlowPage />
    </ReactFlowProvider>
  );
}

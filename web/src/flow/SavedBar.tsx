// The saved-workflow controls: the bar above the canvas (name box, unsaved
// mark, new / save / rename / delete, then whatever the editor adds: the run
// controls), the status of the last action below it, and the list of saved
// workflows that opens one.
import { type ReactNode, memo } from "react";
import { T } from "../text/texts";
import type { FlowDocument, Status } from "./useFlowDocument";

// `notes`: what the editor adds below the bar (a run's refusal); the bar
// itself keeps its buttons on one line however long a message gets.
export function SavedBar({ doc, status, notes, children }: {
  doc: FlowDocument; status: Status; notes?: ReactNode; children?: ReactNode;
}) {
  return (
    <>
    <div className="vx-flow-bar">
      <input className="vx-input vx-flow-name" data-field="graph-name" value={doc.name}
        placeholder={T.flowUntitled} onChange={(e) => doc.setName(e.target.value)} />
      {doc.dirty && <span className="vx-dirty" data-field="dirty">{T.flowUnsaved}</span>}
      <button type="button" data-action="new" onClick={doc.newDoc}>{T.flowNew}</button>
      <button type="button" data-action="save" onClick={() => void doc.save()}>{T.flowSave}</button>
      <button type="button" data-action="rename" disabled={!doc.current} onClick={() => void doc.rename()}>{T.flowRename}</button>
      <button type="button" data-action="delete" disabled={!doc.current} onClick={() => void doc.remove()}>{T.flowDelete}</button>
      {children}
    </div>
    <div className="vx-flow-notes">
      {status && (
        <p className={`vx-status ${status.ok ? "vx-ok" : "vx-error"}`} data-field="flow-status">{status.text}</p>
      )}
      {notes}
    </div>
    </>
  );
}

export const SavedList = memo(function SavedList({ saved, current, onOpen }: {
  saved: string[]; current: string; onOpen(name: string): void;
}) {
  return (
    <>
      {saved.length === 0 && <p className="vx-note">{T.flowNoSavedGraphs}</p>}
      {saved.map((n) => (
        <button key={n} type="button" className={`vx-saved${n === current ? " vx-current" : ""}`}
          data-saved-graph={n} onClick={() => onOpen(n)}>{n}</button>
      ))}
    </>
  );
});

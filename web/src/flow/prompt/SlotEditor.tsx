// The slot editor on a prompt card: the ten slots of its answer, each edited
// in place. Leaving a changed slot has the prompt worker assemble the prompt
// again from the slots with that one replaced; the slots it returns go into
// the card's "slots" parameter (which the next run assembles from) and the
// prompts into the card's shown outputs. "重新优化" empties the parameter
// and runs the card again, so the text is optimised afresh.
import { useState } from "react";
import "./prompt.css";
import { failureText, invoke } from "../../bridge/invoke";
import { T } from "../../text/texts";
import { setParam } from "../canvas";
import { useEditorActions } from "../editorContext";
import { useRunView } from "../run/runContext";
import type { GraphNode } from "../../bridge/flowRecords";
import { EDITED_SLOTS, editedSlots, slotTarget } from "./slots";
import { type SlotKey } from "../../bridge/records";

export function SlotEditor({ node }: { node: GraphNode }) {
  const ed = useEditorActions();
  const run = useRunView();
  const [drafts, setDrafts] = useState<Partial<Record<SlotKey, string>>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const slots = editedSlots(node.type, run.nodes[node.id]?.outputs, node.params);
  if (!slots) return null;

  const commit = async (key: SlotKey) => {
    const text = drafts[key];
    if (text === undefined || text === slots[key]) {
      setDrafts(({ [key]: _, ...rest }) => rest);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const r = await invoke("render_optimized_prompt", {
        params: { slots: { ...slots, [key]: text }, target: slotTarget(node.type, node.params) },
      });
      ed.edit((c) => setParam(c, node.id, "slots", JSON.stringify(r.slots)));
      run.setOutputs(node.id, { text: r.positive, negative: r.negative, slots: r.slots });
      setDrafts(({ [key]: _, ...rest }) => rest);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const reoptimize = () => {
    setDrafts({});
    setError(null);
    ed.edit((c) => setParam(c, node.id, "slots", ""));
    run.runTo(node.id);
  };

  return (
    <div className="vx-slots nodrag" data-field="slot-editor">
      {EDITED_SLOTS.map(({ key, label, lines }) => {
        const props = {
          className: "vx-input",
          value: drafts[key] ?? slots[key],
          disabled: busy,
          onChange: (e: { target: { value: string } }) => setDrafts((d) => ({ ...d, [key]: e.target.value })),
          onBlur: () => void commit(key),
        };
        return (
          <label key={key} className="vx-slot" data-slot={key}>
            <span>{label}</span>
            {lines ? (
              <textarea rows={lines} {...props} />
            ) : (
              <input {...props} onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()} />
            )}
          </label>
        );
      })}
      {error && <p className="vx-note vx-error" data-field="slot-error">{error}</p>}
      <div className="vx-row">
        <button type="button" data-action="reoptimize" disabled={busy} onClick={reoptimize}>{T.promptReoptimize}</button>
      </div>
    </div>
  );
}

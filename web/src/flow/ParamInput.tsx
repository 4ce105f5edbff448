// The inspector's form field for one parameter, by its kind: check box,
// number box (type and bounds of the schema enforced, the reason shown under
// a refused entry), choice list, file path with a picker, mask path with the
// painter, a speech card's trained voice, plain text, or the several lines of
// a typed input port. A parameter whose input port is wired is read-only.
import { memo, useState } from "react";
import { T } from "../text/texts";
import { setParam } from "./canvas";
import { useEditorActions } from "./editorContext";
import { type ParamField, parseNumber } from "./schema";
import { TrainedVoiceInput } from "./voice/TrainedVoiceInput";
import { isTrainedVoiceParam } from "./voice/trainedVoices";

// A number box keeps what the user types; only an accepted entry reaches the
// document, and leaving the box shows the stored value again.
export function NumberInput({ field, value, disabled, onValue }: {
  field: Pick<ParamField, "kind" | "minimum" | "maximum">;
  value: unknown;
  disabled?: boolean;
  onValue(v: number | undefined): void;
}) {
  const stored = typeof value === "number" ? String(value) : "";
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <input
        className={`vx-input${error ? " vx-input-bad" : ""}`}
        type="number"
        value={text ?? stored}
        disabled={disabled}
        min={field.minimum}
        max={field.maximum}
        step={field.kind === "integer" ? 1 : "any"}
        aria-invalid={error ? true : undefined}
        onChange={(e) => {
          setText(e.target.value);
          // A number box reports text it cannot read as empty; that is no entry yet.
          const r = e.target.validity.badInput ? { error: T.flowNumberInvalid } : parseNumber(field, e.target.value);
          if ("error" in r) return setError(r.error);
          setError(null);
          onValue(r.value);
        }}
        onBlur={() => {
          setText(null);
          setError(null);
        }}
      />
      {error && <p className="vx-note vx-error" data-field="param-error">{error}</p>}
    </>
  );
}

export const ParamInput = memo(function ParamInput({ nodeId, nodeType, field, value, wired }: {
  nodeId: string; nodeType?: string; field: ParamField; value: unknown; wired: boolean;
}) {
  const ed = useEditorActions();
  if (nodeType && isTrainedVoiceParam(nodeType, field.name)) return <TrainedVoiceInput nodeId={nodeId} field={field} value={value} />;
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
      // A typed input port: several lines, and an emptied box gives the port back to its wire.
      if (field.fromPort) {
        input = (
          <textarea className="vx-input" rows={3} value={typeof value === "string" ? value : ""} disabled={wired}
            onChange={(e) => set(e.target.value === "" ? undefined : e.target.value)} />
        );
        break;
      }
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
});

// The speech card's trained-voice field: a choice list of the voice
// library's trained voices, read when the field is shown. Choosing none
// removes the parameter, so the card uses its reference recording again.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { setParam } from "../canvas";
import { useEditorActions } from "../editorContext";
import type { ParamField } from "../schema";
import { voiceChoices } from "./trainedVoices";
import { type TrainedVoiceInfo } from "../../bridge/records";

export function TrainedVoiceInput({ nodeId, field, value }: { nodeId: string; field: ParamField; value: unknown }) {
  const ed = useEditorActions();
  const [voices, setVoices] = useState<TrainedVoiceInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke("trained_voice_list").then(
      (v) => live && setVoices(v),
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  const choices = voiceChoices(voices, value);
  return (
    <div className="vx-field" data-param={field.name} data-kind="trained-voice">
      <label>{field.label}</label>
      <select className="vx-input" value={typeof value === "string" ? value : ""}
        onChange={(e) => ed.edit((c) => setParam(c, nodeId, field.name, e.target.value || undefined))}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>{c.label}</option>
        ))}
      </select>
      {error && <p className="vx-note vx-error" data-field="param-error">{error}</p>}
      {field.description && <p className="vx-note" data-field="help">{field.description}</p>}
    </div>
  );
}

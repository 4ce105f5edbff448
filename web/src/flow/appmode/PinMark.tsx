// The pin mark beside an inspector field in app mode: pinned parameters
// become the fields of the generator's form.
import { T } from "../../text/texts";
import { useEditorActions } from "../editorContext";
import { togglePin } from "./generators";
import "./appmode.css";

export function PinMark({ nodeId, param, pinned }: { nodeId: string; param: string; pinned: boolean }) {
  const ed = useEditorActions();
  return (
    <button type="button" className={`vx-pin${pinned ? " vx-pin-on" : ""}`} data-action="pin" data-pin={param}
      aria-pressed={pinned}
      onClick={() => ed.edit((c) => togglePin(c, nodeId, param))}>
      {pinned ? T.appUnpin : T.appPin}
    </button>
  );
}

// The actions that cards and the inspector call on the editor. The value is
// made once per editor and never changes, so providing it re-renders nothing;
// what a card shows comes with its own canvas node instead.
import { createContext, useContext } from "react";
import type { Canvas } from "./canvas";
import type { ParamField } from "./schema";

export interface EditorActions {
  edit(f: (c: Canvas) => Canvas): void;
  expand(id: string): void;
  collapse(id: string): void;
  paintMask(id: string): void;
  pickMedia(id: string, field: ParamField): void;
}

export const EditorContext = createContext<EditorActions | null>(null);

export function useEditorActions(): EditorActions {
  const a = useContext(EditorContext);
  if (!a) throw new Error("useEditorActions outside the flow editor");
  return a;
}

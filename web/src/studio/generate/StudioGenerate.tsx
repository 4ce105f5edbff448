// The studio's generation panel: the "素材生成" and task list tabs. Both
// stay mounted while the other is shown, so a form keeps its values.
import { type PointerEvent as ReactPointerEvent, useState } from "react";
import { T } from "../../text/texts";
import type { DraggedMedia } from "../session";
import { GeneratePanel } from "./GeneratePanel";
import { TaskList } from "./TaskList";
import "./generate.css";

export function StudioGenerate({ grab }: { grab(e: ReactPointerEvent, m: DraggedMedia): void }) {
  const [tab, setTab] = useState<"generate" | "tasks">("generate");
  return (
    <section className="vx-st-panel vx-st-generate" data-field="generate-panel">
      <div className="vx-gen-tabs" role="tablist">
        <button type="button" role="tab" data-tab="generate" aria-selected={tab === "generate"} onClick={() => setTab("generate")}>
          {T.genTab}
        </button>
        <button type="button" role="tab" data-tab="tasks" aria-selected={tab === "tasks"} onClick={() => setTab("tasks")}>
          {T.taskTab}
        </button>
      </div>
      <div hidden={tab !== "generate"}><GeneratePanel grab={grab} /></div>
      <div hidden={tab !== "tasks"}><TaskList grab={grab} /></div>
    </section>
  );
}

// The task list tab: a small form that starts an image or a speech task,
// and this session's tasks, newest first, with their state and result (the
// image, or the audio with its path and length). Finished media drag onto
// the timeline like the other panels' items.
import { type PointerEvent as ReactPointerEvent, useState } from "react";
import { fileUrl } from "../../bridge/fileUrl";
import { T, fmt } from "../../text/texts";
import { fileName } from "../document";
import type { DraggedMedia } from "../session";
import { type TaskRow, type TaskState, startImage, startSpeech, useTasks } from "./tasks";

const STATE_WORD: Record<TaskState, string> = {
  running: T.taskRunning,
  completed: T.taskCompleted,
  failed: T.taskFailed,
};

const size = (text: string) => (text.trim() === "" ? undefined : Number(text));

function Row({ row, grab }: { row: TaskRow; grab(e: ReactPointerEvent, m: DraggedMedia): void }) {
  const media = row.image ? { path: row.image.path, kind: "image" } : row.audioPath ? { path: row.audioPath, kind: "audio" } : null;
  return (
    <li data-task={row.id} data-kind={row.kind} data-state={row.state}
      onPointerDown={(e) => media && grab(e, { ...media, name: fileName(media.path), ...(row.seconds ? { duration: row.seconds } : {}) })}>
      <span className="vx-st-item-name">{fmt(T.taskRow, row.kind === "image" ? T.taskImage : T.taskSpeech, row.text)}</span>
      <span className="vx-note" data-field="task-state">{STATE_WORD[row.state]}</span>
      {row.state === "running" && row.phase && <span className="vx-note" data-field="task-phase">{row.phase}</span>}
      {row.error && <p className="vx-note vx-error" data-field="task-error">{row.error}</p>}
      {row.image && <img className="vx-gen-image" src={fileUrl(row.image.path)} alt={row.text} draggable={false} />}
      {row.audioPath && (
        <>
          <span className="vx-path" data-field="task-audio">{row.audioPath}</span>
          <span className="vx-note" data-field="task-seconds">{fmt(T.taskSeconds, row.seconds ?? 0)}</span>
          <audio src={fileUrl(row.audioPath)} controls onPointerDown={(e) => e.stopPropagation()} />
        </>
      )}
    </li>
  );
}

export function TaskList({ grab }: { grab(e: ReactPointerEvent, m: DraggedMedia): void }) {
  const rows = useTasks();
  const [kind, setKind] = useState<"image" | "speech">("image");
  const [text, setText] = useState("");
  const [width, setWidth] = useState("");
  const [height, setHeight] = useState("");
  const [voice, setVoice] = useState("");
  const start = () => {
    if (kind === "image") void startImage(text, size(width), size(height));
    else void startSpeech(text, voice);
  };
  return (
    <div className="vx-gen-tasks" data-field="tasks">
      <div className="vx-gen-form">
        <select className="vx-input" data-field="task-kind" value={kind} onChange={(e) => setKind(e.target.value as "image" | "speech")}>
          <option value="image">{T.taskImage}</option>
          <option value="speech">{T.taskSpeech}</option>
        </select>
        <textarea className="vx-input" data-field="task-text" rows={2} value={text}
          placeholder={kind === "image" ? T.taskPrompt : T.taskText} onChange={(e) => setText(e.target.value)} />
        {kind === "image" ? (
          <div className="vx-row vx-tight">
            <input className="vx-input" type="number" data-field="task-width" placeholder={`${T.taskWidth} 1024`} value={width}
              min={1} onChange={(e) => setWidth(e.target.value)} />
            <input className="vx-input" type="number" data-field="task-height" placeholder={`${T.taskHeight} 1024`} value={height}
              min={1} onChange={(e) => setHeight(e.target.value)} />
          </div>
        ) : (
          <input className="vx-input" data-field="task-voice" placeholder={`${T.taskVoice} default`} value={voice}
            onChange={(e) => setVoice(e.target.value)} />
        )}
        <button type="button" data-action="task-start" onClick={start}>
          {kind === "image" ? T.taskAddImage : T.taskAddSpeech}
        </button>
      </div>
      {rows.length === 0 && <p className="vx-note">{T.taskEmpty}</p>}
      <ul className="vx-st-items">
        {rows.map((r) => <Row key={r.id} row={r} grab={grab} />)}
      </ul>
    </div>
  );
}

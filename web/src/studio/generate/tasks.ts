// The studio's task list: image and speech tasks of this session, kept in
// memory only (no command stores them). An image task is asked for its state
// once a second until it completes or fails; a speech task answers at once.
import { failureText, invoke } from "../../bridge/invoke";
import type { ImageItem, ImageRequest, ImageTask, SpeechRequest } from "../../bridge/records";
import { T } from "../../text/texts";
import { refreshAssets } from "../session";
import { store } from "../../store";

export const IMAGE_SIDE = 1024;
export const POLL_MS = 1000;
// The poll's timer; tests hold the calls and play them by hand.
export const clock = { later: (f: () => void, ms: number) => void setTimeout(f, ms) };

// A size the user left empty (or gave as nothing usable) is the default one.
const side = (v: number | undefined) => (v !== undefined && Number.isFinite(v) && v > 0 ? v : IMAGE_SIDE);

export function imageRequest(prompt: string, width?: number, height?: number): ImageRequest {
  return { prompt, width: side(width), height: side(height), steps: 4, cfg_scale: 1, count: 1 };
}

export function speechRequest(text: string, voice: string): SpeechRequest {
  return { text, voice: voice.trim() || "default", speed: 1 };
}

export type TaskState = "running" | "completed" | "failed";

export interface TaskRow {
  id: number;
  kind: "image" | "speech";
  text: string;
  state: TaskState;
  phase?: string;
  image?: ImageItem;
  audioPath?: string;
  seconds?: number;
  error?: string;
}

// What one status answer means for the row: still running, the first image,
// or the failure (the task's error, or the fixed text when it has none).
export function imageOutcome(task: ImageTask | null): Partial<TaskRow> {
  if (!task) return { state: "failed", error: T.taskImageFailed };
  if (task.status === "completed" && task.images.length > 0) return { state: "completed", image: task.images[0] };
  if (task.status === "completed" || task.status === "failed") return { state: "failed", error: task.error ?? T.taskImageFailed };
  return { state: "running", phase: task.phase };
}

const rows = store<TaskRow[]>([]);
let nextId = 1;

// A task that ends may have written a file: the asset column reads its folder again.
function update(id: number, patch: Partial<TaskRow>) {
  rows.set(rows.get().map((r) => (r.id === id ? { ...r, ...patch } : r)));
  if (patch.state && patch.state !== "running") void refreshAssets();
}

function add(row: Omit<TaskRow, "id" | "state">): number {
  const id = nextId++;
  rows.set([{ ...row, id, state: "running" }, ...rows.get()]);
  return id;
}

export const useTasks = rows.use;

export async function startImage(prompt: string, width?: number, height?: number): Promise<void> {
  const id = add({ kind: "image", text: prompt });
  try {
    const task = await invoke("generate_image", { params: imageRequest(prompt, width, height) });
    poll(id, task.taskId);
  } catch (e) {
    update(id, { state: "failed", error: failureText(e) });
  }
}

// The next question goes a second after the last answer, so that a slow
// answer never has a second one overtake it.
function poll(id: number, taskId: string) {
  clock.later(() => {
    invoke("get_image_status", { taskId }).then(
      (task) => {
        const o = imageOutcome(task);
        update(id, o);
        if (o.state === "running") poll(id, taskId);
      },
      (e) => update(id, { state: "failed", error: failureText(e) }),
    );
  }, POLL_MS);
}

export async function startSpeech(text: string, voice: string): Promise<void> {
  const id = add({ kind: "speech", text });
  try {
    const r = await invoke("synthesize_tts", { params: speechRequest(text, voice) });
    if (r.error) update(id, { state: "failed", error: r.error });
    else update(id, { state: "completed", audioPath: r.audio_path, seconds: r.duration_ms / 1000 });
  } catch (e) {
    update(id, { state: "failed", error: failureText(e) });
  }
}

// For tests: a fresh session.
export function resetTasks(): void {
  rows.set([]);
  nextId = 1;
}

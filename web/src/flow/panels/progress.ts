// What the dock shows of downloads and installs in flight, reduced from the
// "flow://model" and "flow://plugin" events: one entry per model id or plugin
// name, running until its closing event, which keeps the closing phase and
// text. Downloads already running when the page opened are seeded from the
// back end's list, since events only report changes.
import { T, fmt } from "../../text/texts";
import type { ModelDownloadProgress, PluginInstallProgress } from "../../bridge/panelRecords";

export interface Activity {
  running: boolean;
  phase: string;
  // The line to show: the file and its bytes while running, the closing text after.
  text: string;
}

export type Activities = Readonly<Record<string, Activity>>;

const CLOSING = new Set(["done", "cancelled", "error"]);

export function bytesText(downloaded: number, total: number): string {
  const mb = (n: number) => (n / 1048576).toFixed(1);
  return total > 0 ? `${mb(downloaded)} / ${mb(total)} MB` : `${mb(downloaded)} MB`;
}

export function reduceModelEvent(s: Activities, e: ModelDownloadProgress): Activities {
  let text: string;
  if (CLOSING.has(e.phase)) text = e.message ?? e.phase;
  else if (e.phase === "verifying") text = fmt(T.modelVerifying, e.file_index, e.file_count, e.target);
  else if (e.phase === "file_done") text = fmt(T.modelFileDone, e.file_index, e.file_count, e.target);
  else text = fmt(T.modelFileProgress, e.file_index, e.file_count, e.target, bytesText(e.downloaded, e.total));
  return { ...s, [e.model_id]: { running: !CLOSING.has(e.phase), phase: e.phase, text } };
}

const PLUGIN_PHASES: Record<string, string> = {
  start: T.pluginPhaseStart,
  verifying: T.pluginPhaseVerifying,
  extracting: T.pluginPhaseExtracting,
};

export function reducePluginEvent(s: Activities, e: PluginInstallProgress): Activities {
  let text: string;
  if (CLOSING.has(e.phase)) text = e.message ?? e.phase;
  else if (e.phase === "progress" || (e.phase === "start" && e.total > 0)) text = bytesText(e.downloaded, e.total);
  else text = PLUGIN_PHASES[e.phase] ?? e.phase;
  return { ...s, [e.plugin]: { running: !CLOSING.has(e.phase), phase: e.phase, text } };
}

// Marks the listed ids running unless an event has already said more (a
// closing event may overtake the list's reply).
export function seedRunning(s: Activities, ids: string[]): Activities {
  const out = { ...s };
  for (const id of ids) if (!out[id]) out[id] = { running: true, phase: "start", text: T.modelRunning };
  return out;
}

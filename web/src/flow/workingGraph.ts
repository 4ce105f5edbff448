// The editor's working graph outside the page: held in memory while the user
// is on another page, and kept in the program's settings under WORKING_KEY
// (through the kept-settings helper) so that the next start offers it
// again. The state is taken lazily, only when it is written or asked for.
import { keptSetting, forgetKeptSettings } from "../bridge/keptSetting";
import type { FlowDoc } from "../bridge/flowRecords";

export const WORKING_KEY = "flow.working";
export const WRITE_DELAY_MS = 400;

export interface WorkingGraph {
  name: string; // the text of the name box
  current: string; // the saved graph it was opened from or saved as, "" for none
  dirty: boolean;
  doc: FlowDoc;
}

let source: (() => WorkingGraph) | null = null;
let memory: WorkingGraph | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

// Notes the latest state; `take` is called once the state is written or asked for.
export function keepWorking(take: () => WorkingGraph): void {
  source = take;
  clearTimeout(timer);
  timer = setTimeout(() => void flushWorking(), WRITE_DELAY_MS);
}

function settle(): void {
  if (!source) return;
  memory = source();
  source = null;
  keptSetting(WORKING_KEY).write(JSON.stringify(memory));
}

// Writes the latest state now; resolves once nothing is left to write (a
// write the program refused stays pending for the next one).
export function flushWorking(): Promise<void> {
  clearTimeout(timer);
  settle();
  return keptSetting(WORKING_KEY).flush();
}

function isWorkingGraph(v: unknown): v is WorkingGraph {
  const w = v as WorkingGraph;
  return !!w && typeof w === "object" && typeof w.name === "string" && typeof w.current === "string"
    && typeof w.dirty === "boolean" && !!w.doc && typeof w.doc === "object" && !!w.doc.graph
    && Array.isArray(w.doc.graph.nodes) && Array.isArray(w.doc.graph.edges);
}

// The working graph of this page load, else the one the program kept from an
// earlier start (fromProgram), else null. A stored value that does not read
// as a working graph counts as none.
export async function recallWorking(): Promise<{ graph: WorkingGraph; fromProgram: boolean } | null> {
  settle();
  if (memory) return { graph: memory, fromProgram: false };
  try {
    const text = await keptSetting(WORKING_KEY).read();
    if (!text) return null;
    const v: unknown = JSON.parse(text);
    return isWorkingGraph(v) ? { graph: v, fromProgram: true } : null;
  } catch {
    return null;
  }
}

// For tests: forget everything held in memory.
export function forgetWorking(): void {
  clearTimeout(timer);
  source = memory = null;
  forgetKeptSettings();
}

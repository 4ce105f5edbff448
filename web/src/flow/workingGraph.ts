// The editor's working graph outside the page: held in memory while the user
// is on another page, and stored in the program's settings under
// WORKING_KEY so that the next start offers it again (web storage would not
// do: the page's port, and with it its storage, changes at every launch).
// The state is taken lazily and written one call at a time, the latest
// state winning.
import { invoke } from "../bridge/invoke";
import type { FlowDoc } from "./types";

export const WORKING_KEY = "flow.working";
export const WRITE_DELAY_MS = 400;
// A write the program did not take is tried again this often, then left in
// memory for the next change.
const WRITE_TRIES = 4;
const RETRY_DELAY_MS = 500;

export interface WorkingGraph {
  name: string; // the text of the name box
  current: string; // the saved graph it was opened from or saved as, "" for none
  dirty: boolean;
  doc: FlowDoc;
}

let source: (() => WorkingGraph) | null = null;
let memory: WorkingGraph | null = null;
let unwritten: WorkingGraph | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
let writing: Promise<void> | null = null;

// Notes the latest state; `take` is called once the state is written or asked for.
export function keepWorking(take: () => WorkingGraph): void {
  source = take;
  clearTimeout(timer);
  timer = setTimeout(() => void flushWorking(), WRITE_DELAY_MS);
}

function settle(): void {
  if (!source) return;
  memory = source();
  unwritten = memory;
  source = null;
}

// Writes the latest state now; resolves once nothing is left to write.
export function flushWorking(): Promise<void> {
  clearTimeout(timer);
  settle();
  // With nothing to write the loop below would finish before `writing` is
  // assigned, and the finished promise would stand in for every later write.
  if (!unwritten && !writing) return Promise.resolve();
  writing ??= (async () => {
    let tries = 0;
    while (unwritten) {
      const w = unwritten;
      unwritten = null;
      const ok = await invoke("set_setting", { key: WORKING_KEY, value: JSON.stringify(w) }).then(
        () => true,
        () => false,
      );
      tries = ok ? 0 : tries + 1;
      // A refused write is tried again unless a newer state came meanwhile;
      // after the last try the state stays in memory for the next change.
      if (!ok && tries < WRITE_TRIES) {
        unwritten ??= w;
        await new Promise((r) => setTimeout(r, RETRY_DELAY_MS));
      }
    }
    writing = null;
  })();
  return writing;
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
    const text = await invoke("get_setting", { key: WORKING_KEY });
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
  source = memory = unwritten = null;
  writing = null;
}

// Page state kept across launches as settings of the program, in place of web
// storage (that is per origin, and the UI server's port changes at every
// launch). Each key is read from the program once per page load and written
// after a short quiet spell, the latest value winning; a pending write is
// sent at once when the page is hidden or left.
import { invoke } from "./invoke";

export const KEPT_WRITE_DELAY_MS = 300;

export interface KeptSetting {
  read(): Promise<string | null>;
  write(value: string): void;
  flush(): Promise<void>;
}

// drop(): forgets a pending write and its timer (the page that made it is gone).
type Kept = KeptSetting & { drop(): void };
const kept = new Map<string, Kept>();

function makeKept(key: string): Kept {
  let value: Promise<string | null> | null = null;
  let pending: string | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let writing: Promise<void> = Promise.resolve();
  const self: Kept = {
    read() {
      value ??= invoke("get_setting", { key }).catch(() => null);
      return value;
    },
    write(v) {
      value = Promise.resolve(v);
      pending = v;
      clearTimeout(timer);
      timer = setTimeout(() => void self.flush(), KEPT_WRITE_DELAY_MS);
    },
    flush() {
      clearTimeout(timer);
      if (pending === undefined) return writing;
      const v = pending;
      pending = undefined;
      // A refused write stays pending for the next change or flush.
      writing = writing.then(() => invoke("set_setting", { key, value: v })).then(
        () => undefined,
        () => {
          pending ??= v;
        },
      );
      return writing;
    },
    drop() {
      clearTimeout(timer);
      pending = undefined;
    },
  };
  return self;
}

export function keptSetting(key: string): KeptSetting {
  listenForLeaving();
  let k = kept.get(key);
  if (!k) {
    k = makeKept(key);
    kept.set(key, k);
  }
  return k;
}

export function flushKeptSettings(): Promise<void> {
  return Promise.all([...kept.values()].map((k) => k.flush())).then(() => undefined);
}

// For tests: a fresh page load, where no write of the page before is left to fire.
export function forgetKeptSettings(): void {
  for (const k of kept.values()) k.drop();
  kept.clear();
}

// Pending writes go out when the page is hidden or left. The page is watched
// from its first kept setting on (there is nothing to send before), so a page
// built again in the same script context (a new document) is watched too.
let watched: Document | undefined;
function listenForLeaving(): void {
  if (typeof window === "undefined" || watched === document) return;
  watched = document;
  window.addEventListener("pagehide", () => void flushKeptSettings());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushKeptSettings();
  });
}

// The page bridge that the back end injects as window.__VEXLUME__, and the
// one accessor for it. Nothing outside src/bridge touches the global; pages
// use invoke, useEvent and fileUrl instead.

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface VexlumeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(cb: (message: any) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string, protocol?: string): string;
}

declare global {
  interface Window {
    __VEXLUME__?: VexlumeBridge;
  }
}

// The bridge is looked up on every use: the page may load before the
// bridge script has run, and tests install a mock after import.
export function bridge(): VexlumeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VEXLUME__;
}

// True when the page runs inside the program (window or its UI server).
export function hasBridge(): boolean {
  return bridge() !== undefined;
}

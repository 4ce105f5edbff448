// A stand-in for window.__VEXLUME__ in unit tests: commands answer through
// per-command handlers, every call is recorded, and deliver() plays an event
// to the callbacks that listen on it, shaped as the real bridge sends it.
import type { VexlumeBridge } from "../bridge/bridge";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export class MockBridge implements VexlumeBridge {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  handlers = new Map<string, Handler>();
  callbacks = new Map<number, (m: unknown) => void>();
  listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  constructor() {
    this.on("plugin:event|listen", (a) => {
      const id = this.nextId++;
      this.listeners.set(id, { event: a!.event as string, handler: a!.handler as number });
      return id;
    });
    this.on("plugin:event|unlisten", (a) => {
      this.listeners.delete(a!.eventId as number);
      return null;
    });
  }

  on(cmd: string, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  transformCallback(cb: (m: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, cb);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  convertFileSrc(path: string, protocol = "asset"): string {
    return `http://127.0.0.1:1/${protocol}?path=${encodeURIComponent(path)}`;
  }

  deliver(event: string, payload: unknown): void {
    for (const [id, l] of this.listeners) {
      if (l.event === event) this.callbacks.get(l.handler)?.({ event, id, payload });
    }
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  install(): this {
    window.__VEXLUME__ = this;
    return this;
  }
}

// Lets pending promise reactions (and the renders they cause) run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

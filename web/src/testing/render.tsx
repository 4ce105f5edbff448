// Mounting a component into the test document with act(), taking it away,
// and the user gestures on it (click, double click, typing, letting time pass).
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { settle } from "./mockBridge";

export interface Mounted {
  container: HTMLElement;
  root: Root;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
  text(selector: string): string | null;
}

// The roots still mounted, taken away after each test (unmountAll) so that no
// page of one test keeps listening on the stores of the next.
const mounted = new Set<Root>();

export async function mount(node: ReactNode): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  mounted.add(root);
  await act(async () => {
    root.render(node);
    await settle();
  });
  return {
    container,
    root,
    rerender: async (next) => {
      await act(async () => {
        root.render(next);
        await settle();
      });
    },
    unmount: async () => {
      mounted.delete(root);
      await act(async () => {
        root.unmount();
        await settle();
      });
    },
    text: (s) => container.querySelector(s)?.textContent ?? null,
  };
}

export async function unmountAll(): Promise<void> {
  const roots = [...mounted];
  mounted.clear();
  await act(async () => {
    for (const root of roots) root.unmount();
    await settle();
  });
}

export async function flush(): Promise<void> {
  await act(async () => {
    await settle();
  });
}

// The user's gestures on a mounted page, each followed by the renders it causes.
export async function click(m: Mounted, selector: string): Promise<void> {
  await act(async () => m.container.querySelector<HTMLElement>(selector)!.click());
  await flush();
}

export async function dblclick(m: Mounted, selector: string): Promise<void> {
  await act(async () => {
    m.container.querySelector(selector)!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  });
  await flush();
}

// Sets an input's value the way typing does, so React's change handler sees it.
export async function typeInto(m: Mounted, selector: string, value: string): Promise<void> {
  const el = m.container.querySelector<HTMLInputElement>(selector)!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// Lets real time pass (debounced checks, polling), then the renders it causes.
export async function wait(ms: number): Promise<void> {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
  await flush();
}

// Mounting a component into the test document with act(), and taking it away.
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

export async function mount(node: ReactNode): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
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
      await act(async () => {
        root.unmount();
        await settle();
      });
    },
    text: (s) => container.querySelector(s)?.textContent ?? null,
  };
}

export async function flush(): Promise<void> {
  await act(async () => {
    await settle();
  });
}

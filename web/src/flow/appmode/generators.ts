// App mode's records: the parameters a document pins for its generator's
// form, and a published generator as the generator commands answer it.
import type { Canvas } from "../canvas";

// "2026-12-16T13:52:56.123456789+00:00" shows as "2026-12-16 13:52".
export const shownTime = (updatedAt: string) => updatedAt.slice(0, 16).replace("T", " ");

// Pins one parameter of a node, or takes its pin away; a node left with no
// pins drops out of the map.
export function togglePin(c: Canvas, nodeId: string, param: string): Canvas {
  const list = c.exposed[nodeId] ?? [];
  const next = list.includes(param) ? list.filter((p) => p !== param) : [...list, param];
  const exposed = { ...c.exposed };
  if (next.length) exposed[nodeId] = next;
  else delete exposed[nodeId];
  return { ...c, exposed };
}

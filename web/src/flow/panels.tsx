// The editor's side panels, which fold away to a narrow strip and are
// widened or narrowed by dragging their inner edge, and the sections of a
// panel, whose body folds under its heading. Widths and folds last for the
// life of the page, across visits to other pages. The canvas keeps at least
// half the width whatever the panels ask for (see flow.css).
import { type ReactNode, useRef, useState } from "react";
import { T } from "../text/texts";

export const PANEL_MIN = 160;
export const PANEL_MAX = 560;

const remembered = new Map<string, unknown>();

function useRemembered<V>(key: string, initial: V): [V, (v: V) => void] {
  const [v, setV] = useState<V>(() => (remembered.has(key) ? (remembered.get(key) as V) : initial));
  return [v, (next: V) => {
    remembered.set(key, next);
    setV(next);
  }];
}

export function SidePanel({ id, side, width: initialWidth, collapseLabel, expandLabel, children }: {
  id: string; side: "left" | "right"; width: number; collapseLabel: string; expandLabel: string; children: ReactNode;
}) {
  const [collapsed, setCollapsed] = useRemembered(`${id}:collapsed`, false);
  const [width, setWidth] = useRemembered(`${id}:width`, initialWidth);
  const ref = useRef<HTMLElement>(null);
  const drag = useRef<{ x: number; width: number; max: number } | null>(null);
  const outward = side === "left" ? 1 : -1;
  if (collapsed) {
    return (
      <aside className={`vx-flow-side vx-side-${side} vx-collapsed`} data-side={id} data-collapsed="true">
        <button type="button" className="vx-side-toggle" data-action={`expand-${id}`} title={expandLabel}
          aria-label={expandLabel} onClick={() => setCollapsed(false)}>{side === "left" ? "»" : "«"}</button>
      </aside>
    );
  }
  return (
    <aside ref={ref} className={`vx-flow-side vx-side-${side}`} data-side={id} data-collapsed="false"
      style={{ flexBasis: width }}>
      <button type="button" className="vx-side-toggle" data-action={`collapse-${id}`} title={collapseLabel}
        aria-label={collapseLabel} onClick={() => setCollapsed(true)}>{side === "left" ? "«" : "»"}</button>
      <div className="vx-side-body">{children}</div>
      <div
        className="vx-side-resizer"
        role="separator"
        aria-orientation="vertical"
        title={T.flowResizePanel}
        data-action={`resize-${id}`}
        onPointerDown={(e) => {
          const me = ref.current;
          if (!me?.parentElement) return;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          // Start from the width shown (the canvas's half may hold it below the one asked
          // for) and stop where the canvas would have less than half.
          const body = me.parentElement.getBoundingClientRect().width;
          const others = [...me.parentElement.children]
            .filter((c) => c !== me && c.classList.contains("vx-flow-side"))
            .reduce((sum, c) => sum + c.getBoundingClientRect().width, 0);
          const shown = me.getBoundingClientRect().width;
          drag.current = { x: e.clientX, width: shown, max: Math.max(shown, body / 2 - others) };
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (!d) return;
          const w = d.width + outward * (e.clientX - d.x);
          setWidth(Math.round(Math.min(PANEL_MAX, d.max, Math.max(PANEL_MIN, w))));
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      />
    </aside>
  );
}

export function Section({ id, title, className, children }: {
  id: string; title: string; className?: string; children: ReactNode;
}) {
  const [open, setOpen] = useRemembered(`section:${id}:open`, true);
  return (
    <section className={`vx-flow-box${className ? ` ${className}` : ""}`} data-panel={id} data-open={open}>
      <h3 className="vx-section-head">
        <button type="button" aria-expanded={open} data-action={`toggle-${id}`}
          title={open ? T.flowCollapseSection : T.flowExpandSection} onClick={() => setOpen(!open)}>
          {title}
        </button>
      </h3>
      {open && children}
    </section>
  );
}

// The palette: the node types grouped by category, each entry placed on the
// canvas by a double click or dragged onto it.
import { memo, useMemo } from "react";
import { T } from "../text/texts";
import { paletteGroups } from "./schema";
import type { NodeType } from "../bridge/flowRecords";

export const DRAG_MIME = "application/x-vexlume-node";

export const Palette = memo(function Palette({ types, error, onAdd }: {
  types: NodeType[]; error: string | null; onAdd(key: string): void;
}) {
  const groups = useMemo(() => paletteGroups(types), [types]);
  return (
    <div className="vx-palette" data-panel="palette">
      <h2>{T.flowPalette}</h2>
      {error && <p className="vx-status vx-error">{error}</p>}
      {groups.map((g) => (
        <section key={g.category} data-palette-group={g.category}>
          <h3>{g.category}</h3>
          {g.types.map((nt) => (
            <div
              key={nt.key}
              className="vx-palette-item"
              draggable
              data-palette-type={nt.key}
              title={nt.description}
              onDragStart={(e) => {
                e.dataTransfer.setData(DRAG_MIME, nt.key);
                e.dataTransfer.effectAllowed = "move";
              }}
              onDoubleClick={() => onAdd(nt.key)}
            >
              {nt.title}
            </div>
          ))}
        </section>
      ))}
    </div>
  );
});

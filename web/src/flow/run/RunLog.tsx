// The shown run's log (each event with its node and message, then the
// error of a run that failed or was refused; a run submitted elsewhere says
// so first) and its GPU memory curve. The curve is drawn
// only once the run has samples: without nvidia-smi there are none.
import { Section } from "../panels";
import { T } from "../../text/texts";
import type { HwSample } from "../../bridge/flowRecords";
import type { Run } from "./runState";

const W = 280;
const H = 120;
const PAD = 28;

export function MemoryCurve({ samples }: { samples: HwSample[] }) {
  if (samples.length === 0) return null;
  const t0 = samples[0].tMs;
  const span = Math.max(1000, samples[samples.length - 1].tMs - t0);
  const top = Math.max(1, ...samples.map((s) => s.totalMib));
  const x = (s: HwSample) => PAD + ((s.tMs - t0) / span) * (W - PAD - 4);
  const y = (s: HwSample) => H - PAD + 4 - (s.usedMib / top) * (H - PAD);
  const points = samples.map((s) => `${x(s).toFixed(1)},${y(s).toFixed(1)}`).join(" ");
  return (
    <figure className="vx-memory" data-field="memory-curve" data-samples={samples.length}>
      <figcaption>{T.flowMemory}</figcaption>
      <svg width={W} height={H} viewBox={`0 0 ${W} ${H}`} role="img" aria-label={T.flowMemory}>
        <line x1={PAD} y1={4} x2={PAD} y2={H - PAD + 4} className="vx-axis" />
        <line x1={PAD} y1={H - PAD + 4} x2={W - 4} y2={H - PAD + 4} className="vx-axis" />
        <text x={2} y={12} className="vx-axis-label">{top}</text>
        <text x={2} y={H - PAD + 4} className="vx-axis-label">0</text>
        <text x={W - 4} y={H - 4} textAnchor="end" className="vx-axis-label">{T.flowMemoryTime}</text>
        <text x={PAD + 4} y={14} className="vx-axis-label">{T.flowMemoryUsed}</text>
        <polyline points={points} className="vx-memory-line" />
      </svg>
    </figure>
  );
}

export function RunLog({ run }: { run: Run | undefined }) {
  return (
    <Section id="run-log" title={T.flowRunLog}>
      {!run && <p className="vx-note">{T.flowRunLogEmpty}</p>}
      {run?.outside && <p className="vx-note" data-field="run-outside">{T.flowOutsideRunNote}</p>}
      {run && (
        <ol className="vx-run-log" data-run={run.executionId} data-outside={run.outside || undefined}>
          {run.log.map((e, i) => (
            <li key={i} data-kind={e.kind} data-node={e.nodeId || undefined}>
              {e.nodeId && <span className="vx-node-id">{e.nodeId} </span>}
              {e.message}
            </li>
          ))}
          {run.end?.error && run.end.status !== "cancelled" && <li className="vx-error" data-kind="error">{run.end.error}</li>}
        </ol>
      )}
      {run && <MemoryCurve samples={run.samples} />}
    </Section>
  );
}

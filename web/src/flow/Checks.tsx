// The validator's findings and the run estimate of the whole graph. An empty
// canvas says so instead of passing; "校验通过" waits for the validator's
// answer to the graph shown; a total without a single known node reads
// "未知". Clicking a finding about a card selects that card.
import { memo } from "react";
import { T, fmt } from "../text/texts";
import { Section } from "./panels";
import type { GraphEstimate, GraphIssue } from "../bridge/flowRecords";

export function formatMs(ms: number): string {
  const s = Math.round(ms / 100) / 10;
  if (s < 60) return fmt(T.flowSeconds, s);
  const whole = Math.round(ms / 1000);
  return fmt(T.flowMinutes, Math.floor(whole / 60), String(whole % 60).padStart(2, "0"));
}

export function estimateTotal(e: GraphEstimate): string {
  return T.flowEstimateTotal + (e.known === 0 ? T.flowEstimateUnknownTotal : formatMs(e.totalMs));
}

export const Checks = memo(function Checks({ empty, checked, issues, estimate, estimateError, onPick }: {
  empty: boolean; checked: boolean; issues: GraphIssue[]; estimate: GraphEstimate | null;
  estimateError: string | null; onPick(nodeId: string): void;
}) {
  let summary = null;
  if (empty) summary = <p className="vx-note" data-field="issues-summary">{T.flowCanvasEmpty}</p>;
  else if (!checked) summary = <p className="vx-note" data-field="issues-summary">{T.flowChecking}</p>;
  else if (issues.length === 0) summary = <p className="vx-ok" data-field="issues-summary">{T.flowNoIssues}</p>;
  return (
    <>
      <Section id="issues" title={T.flowIssues}>
        {summary}
        <ul className="vx-issues">
          {issues.map((i, k) => (
            <li key={k} className={`vx-${i.level}${i.node ? " vx-pick" : ""}`} data-field="issue" data-level={i.level}
              data-node={i.node ?? ""} onClick={i.node ? () => onPick(i.node!) : undefined}>
              <strong>{i.level === "error" ? T.flowError : T.flowWarning}</strong>
              {i.node ? ` [${i.node}] ` : " "}
              {i.message}
            </li>
          ))}
        </ul>
      </Section>
      <Section id="estimate" title={T.flowEstimate}>
        {estimateError && <p className="vx-status vx-error">{estimateError}</p>}
        {!empty && estimate && (
          <>
            <p className="vx-line" data-field="estimate-total">{estimateTotal(estimate)}</p>
            {estimate.unknown > 0 && <p className="vx-note">{fmt(T.flowEstimateUnknown, estimate.unknown)}</p>}
            {estimate.peakVramGb > 0 && <p className="vx-note">{fmt(T.flowEstimatePeak, estimate.peakVramGb.toFixed(1))}</p>}
          </>
        )}
      </Section>
    </>
  );
});

// The checks that follow the graph: a quarter of a second after the last
// change of its nodes or edges (moves do not count), flow_validate and
// flow_estimate are asked; replies to an older graph are dropped. `checked`
// is false from a change until the validator has answered for it; both are
// asked again when `runsEnded` changes, since finished runs teach the
// estimate. An empty canvas asks nothing.
import { useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import type { Canvas } from "./canvas";
import type { GraphEstimate, GraphIssue, NodeType } from "./types";

export const CHECK_DELAY_MS = 250;

export function useGraphChecks(canvas: Canvas, types: NodeType[], runsEnded = 0) {
  const [issues, setIssues] = useState<GraphIssue[]>([]);
  const [estimate, setEstimate] = useState<GraphEstimate | null>(null);
  const [estimateError, setEstimateError] = useState<string | null>(null);
  const [checked, setChecked] = useState(true);
  const { nodes, edges } = canvas;
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    if (nodes.length === 0) {
      setIssues([]);
      setEstimate(null);
      setEstimateError(null);
      setChecked(true);
      return;
    }
    if (types.length === 0) return;
    setChecked(false);
    const t = setTimeout(() => {
      const graph = structuredClone({ nodes, edges: edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })) });
      invoke("flow_validate", { graph }).then(
        (r) => mine === seq.current && (setIssues(r), setChecked(true)),
        (e) => mine === seq.current && (setIssues([{ level: "error", message: failureText(e) }]), setChecked(true)),
      );
      invoke("flow_estimate", { graph }).then(
        (r) => {
          if (mine !== seq.current) return;
          setEstimate(r);
          setEstimateError(null);
        },
        (e) => {
          if (mine !== seq.current) return;
          setEstimate(null);
          setEstimateError(failureText(e));
        },
      );
    }, CHECK_DELAY_MS);
    return () => clearTimeout(t);
  }, [nodes, edges, types, runsEnded]);

  return { issues, estimate, estimateError, checked };
}

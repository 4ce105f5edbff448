// The checks that follow the graph: a quarter of a second after the last
// change of its nodes or edges (moves do not count), flow_validate and
// flow_estimate are asked; replies to an older graph are dropped. `checked`
// is false from a change until the validator has answered for it; both are
// asked again when `runsEnded` changes, since finished runs teach the
// estimate. An empty canvas asks nothing. `settled` tells, at render, that
// both answers shown belong to the nodes, edges and ended runs shown: until
// then the checks may still add lines to the cards and the side panel.
import { useEffect, useRef, useState } from "react";
import { failureText, invoke } from "../bridge/invoke";
import type { Canvas } from "./canvas";
import type { GraphEstimate, GraphIssue, NodeType } from "../bridge/flowRecords";

export const CHECK_DELAY_MS = 250;

export function useGraphChecks(canvas: Canvas, types: NodeType[], runsEnded = 0) {
  const [issues, setIssues] = useState<GraphIssue[]>([]);
  const [estimate, setEstimate] = useState<GraphEstimate | null>(null);
  const [estimateError, setEstimateError] = useState<string | null>(null);
  const [checked, setChecked] = useState(true);
  const [answered, setAnswered] = useState<{ nodes: unknown; edges: unknown; runsEnded: number } | null>(null);
  const { nodes, edges } = canvas;
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    if (nodes.length === 0) {
      setIssues([]);
      setEstimate(null);
      setEstimateError(null);
      setChecked(true);
      setAnswered({ nodes, edges, runsEnded });
      return;
    }
    if (types.length === 0) return;
    setChecked(false);
    let left = 2;
    const answer = () => --left === 0 && mine === seq.current && setAnswered({ nodes, edges, runsEnded });
    const t = setTimeout(() => {
      const graph = structuredClone({ nodes, edges: edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })) });
      invoke("flow_validate", { graph }).then(
        (r) => mine === seq.current && (setIssues(r), setChecked(true)),
        (e) => mine === seq.current && (setIssues([{ level: "error", message: failureText(e) }]), setChecked(true)),
      ).finally(answer);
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
      ).finally(answer);
    }, CHECK_DELAY_MS);
    return () => clearTimeout(t);
  }, [nodes, edges, types, runsEnded]);

  const settled = answered?.nodes === nodes && answered.edges === edges && answered.runsEnded === runsEnded;
  return { issues, estimate, estimateError, checked, settled };
}

// The back end the flow editor page talks to from the moment it mounts, for
// unit tests: node types, saved graph names, a clean validation, an estimate,
// an empty queue, no running downloads and a settings store kept in a map.
// Tests add or replace single commands with .on() on the returned bridge.
import type { GraphEstimate, NodeType } from "../bridge/flowRecords";
import { MockBridge } from "./mockBridge";

export const EMPTY_ESTIMATE: GraphEstimate = {
  totalMs: 0, nodes: [], known: 0, unknown: 0, peakVramGb: 0, gpuCount: 0, cpuCount: 0, cloudCount: 0,
};

export interface EditorBackendOptions {
  types: NodeType[];
  graphs?: string[];
  estimate?: GraphEstimate;
  // Settings present before the page mounts (key → stored text).
  settings?: Record<string, string>;
}

export function editorBackend({ types, graphs = [], estimate = EMPTY_ESTIMATE, settings: seed = {} }: EditorBackendOptions) {
  const settings = new Map(Object.entries(seed));
  const b = new MockBridge()
    .on("flow_list_node_types", () => types)
    .on("flow_list_graphs", () => graphs)
    .on("flow_validate", () => [])
    .on("flow_estimate", () => estimate)
    .on("flow_list_queue", () => ({ current: null, pending: [], manual_limit: 32, mcp_limit: 16, ttl_min: 60 }))
    .on("flow_list_model_downloads", () => [])
    .on("get_setting", (a) => settings.get(a!.key as string) ?? null)
    .on("set_setting", (a) => {
      settings.set(a!.key as string, a!.value as string);
      return null;
    })
    .install();
  return { b, settings };
}

// The records the flow editor exchanges with the back end: node types and
// their ports, graphs, flow documents, validation issues, estimates, the
// expansion template of a task card, the run-queue snapshot, and what a run
// reports: its events, its outcome and the GPU samples taken while it runs.

export type PortType =
  | "text" | "image" | "video" | "audio" | "json" | "model" | "latent" | "conditioning" | "any";
export type NodeDevice = "cpu" | "gpu" | "cloud";

export interface Port {
  name: string;
  label: string;
  type: PortType;
  required: boolean;
}

export interface ParamSchema {
  type?: string;
  title?: string;
  default?: unknown;
  enum?: unknown[];
  enumNames?: string[];
  media?: string;
  minimum?: number;
  maximum?: number;
  description?: string;
}

export interface NodeType {
  key: string;
  worker: string;
  capability: string;
  title: string;
  category: string;
  tier: "basic" | "advanced";
  description: string;
  device: NodeDevice;
  devices: NodeDevice[];
  mode: "session" | "oneshot";
  inputs: Port[];
  outputs: Port[];
  params: { type?: string; properties?: Record<string, ParamSchema> } | unknown;
  cacheable: boolean;
  is_output: boolean;
  requires: string[];
  expandable: boolean;
}

export type Params = Record<string, unknown>;

export interface GraphNode {
  id: string;
  type: string;
  params: Params;
  enabled: boolean;
  device?: NodeDevice;
  retries: number;
  timeout_ms: number | null;
}

export interface Edge {
  from: string;
  from_port: string;
  to: string;
  to_port: string;
}

export interface Graph {
  nodes: GraphNode[];
  edges: Edge[];
}

export type Pair = [number, number];

export interface FlowGroupDoc {
  id: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ExpandedFromDoc {
  id: string;
  key: string;
  params: Params;
  x: number;
  y: number;
  collapseAt: boolean;
}

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

export interface FlowDoc {
  graph: Graph;
  positions: Record<string, Pair>;
  sizes: Record<string, Pair>;
  maskBases: Record<string, string>;
  groups: FlowGroupDoc[];
  expandedFrom: Record<string, ExpandedFromDoc>;
  exposed: Record<string, string[]>;
  viewport: Viewport | null;
}

export interface GraphIssue {
  level: "error" | "warning";
  node?: string;
  message: string;
}

export interface NodeEstimate {
  nodeId: string;
  nodeType: string;
  title: string;
  ms: number | null;
  samples: number;
  exact: boolean;
  device: NodeDevice;
  vramGb: number | null;
}

export interface GraphEstimate {
  totalMs: number;
  nodes: NodeEstimate[];
  known: number;
  unknown: number;
  peakVramGb: number;
  gpuCount: number;
  cpuCount: number;
  cloudCount: number;
}

export interface SpecNode {
  suffix: string;
  node_type: string;
  params: Params;
}
export interface SpecEdge {
  from: string;
  from_port: string;
  to: string;
  to_port: string;
}
export interface SpecPortMap {
  port: string;
  suffix: string;
  node_port: string;
}
export interface ExpandedSpec {
  nodes: SpecNode[];
  edges: SpecEdge[];
  inputs: SpecPortMap[];
  outputs: SpecPortMap[];
}

export interface QueueEntry {
  execution_id: string;
  label: string;
  submitted_ms: number;
  state: string;
}

export interface QueueLimits {
  current: QueueEntry | null;
  pending: QueueEntry[];
  manual_limit: number;
  mcp_limit: number;
  ttl_min: number;
}

export type NodeStatus = "running" | "succeeded" | "cached" | "failed" | "skipped" | "cancelled";
export type RunStatus = "succeeded" | "failed" | "cancelled";

export interface NodeResult {
  nodeId: string;
  nodeType: string;
  status: NodeStatus;
  outputs: Record<string, unknown>;
  error?: string;
  attempts: number;
  elapsedMs: number;
  cached: boolean;
}

export interface RunOutcome {
  executionId: string;
  status: RunStatus;
  nodes: NodeResult[];
  error?: string;
  elapsedMs: number;
}

export type RunEventKind =
  | "run_started" | "node_started" | "node_log" | "node_succeeded" | "node_failed" | "node_skipped"
  | "run_failed" | "run_finished";

export interface RunEvent {
  tMs: number;
  executionId: string;
  nodeId: string;
  nodeType: string;
  kind: RunEventKind | string;
  message: string;
  progress?: number | null;
  outputs?: Record<string, unknown>;
}

export interface HwSample {
  executionId: string;
  tMs: number;
  usedMib: number;
  totalMib: number;
  utilPct: number;
}

// A built-in template as flow_list_templates lists it: nodes carry their
// place on the canvas and only the params that differ from the defaults.
export interface TemplateNode {
  id: string;
  type: string;
  x: number;
  y: number;
  params: Params;
}

export interface FlowTemplate {
  id: string;
  name: string;
  description: string;
  category: string;
  required_models: string[];
  required_plugins: string[];
  nodes: TemplateNode[];
  edges: Edge[];
}

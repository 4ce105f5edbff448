// The records the resource dock exchanges with the back end: the model list
// and its download events, the plugin list, the registry and its install events, the
// dependency check of a graph, the live services, the graphics-card report
// and the flow-package replies.
import type { FlowDoc } from "./flowRecords";

export type ModelState = "ready" | "missing" | "partial";

export interface ModelFilePresence {
  target: string;
  bytes: number;
  present: boolean;
}

export interface ModelStatusRow {
  id: string;
  title: string;
  desc: string;
  size_mb: number;
  vram_mb: number;
  state: ModelState;
  downloadable: boolean;
  manual: string | null;
  missing: string[];
  files: ModelFilePresence[];
  used_by: string[];
}

export interface ModelList {
  models_root: string;
  ready: number;
  total: number;
  models: ModelStatusRow[];
}

// "flow://model": file_index counts from 1 and is 0 in the closing event.
export interface ModelDownloadProgress {
  model_id: string;
  target: string;
  file_index: number;
  file_count: number;
  downloaded: number;
  total: number;
  phase: string;
  message?: string;
}

export interface PluginStatusRow {
  name: string;
  path: string;
  version: string;
  ok: boolean;
  error: string | null;
  mode: string;
  command: string[];
  node_types: string[];
}

// A plugin the built-in registry can install by name.
export interface RegistryPlugin {
  name: string;
  title: string;
  desc: string;
  version: string;
  url: string;
  sha256: string | null;
}

// "flow://plugin": downloaded and total are 0 outside "start" and "progress".
export interface PluginInstallProgress {
  plugin: string;
  phase: string;
  downloaded: number;
  total: number;
  message?: string;
}

export interface MissingPluginRow {
  node_type: string;
  plugin: string;
  nodes: string[];
  status: "missing" | "broken";
  error: string | null;
  installable: boolean;
}

export interface MissingWorkerRow {
  worker: string;
  program: string;
  node_type: string;
  nodes: string[];
  message: string;
}

export interface RequiredModelRow {
  id: string;
  title: string;
  state: ModelState;
  downloadable: boolean;
  manual: string | null;
  used_by: string[];
  needs: string[];
}

export interface GraphCheck {
  plugins_ok: string[];
  plugins_missing: MissingPluginRow[];
  workers_missing: MissingWorkerRow[];
  models: RequiredModelRow[];
  models_ready: number;
  models_total: number;
  ok: boolean;
}

export interface LiveWorker {
  worker: string;
  pid: number | null;
  gpu: boolean;
  execution_id: string;
  started_ms: number;
  cmd: string;
}

export interface GpuProcess {
  pid: number;
  name: string;
  used_mib: number;
}

// A built-in worker program where a run would start it, and whether it is there.
export interface WorkerProgram {
  worker: string;
  program: string;
  found: boolean;
}

export interface ServiceList {
  live: LiveWorker[];
  gpu_procs: GpuProcess[];
  workers: WorkerProgram[];
}

export interface GpuInfo {
  name: string;
  totalMib: number;
  usedMib: number;
  autoBudgetGb: number;
  overrideGb: number | null;
  budgetGb: number;
  modelGb: number;
}

export interface PackageExportResult {
  path: string;
  name: string;
  plugins: string[];
  models: string[];
  bytes: number;
  plugins_missing: string[];
}

export interface PackageImportResult {
  name: string;
  desc: string;
  doc: FlowDoc;
  plugins: string[];
  models_added: string[];
  models_total: number;
}

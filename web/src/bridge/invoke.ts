// Typed calls of back-end commands. Every command the pages use is declared
// once in Commands with its argument object and its reply; later views add
// their commands here. A failed call rejects with an InvokeError whose
// message is the back end's failure text, unchanged.
import { bridge } from "./bridge";
import { T } from "../text/texts";
import type {
  ExportRequest, GeneratorRecord, ImageRequest, ImageTask, RenderedPrompt, Slots, SpeechRequest, SpeechResult,
  TrainedVoiceInfo,
} from "./records";
import type {
  ExpandedSpec, FlowDoc, FlowTemplate, Graph, GraphEstimate, GraphIssue, NodeType, QueueLimits, RunOutcome,
} from "./flowRecords";
import type {
  GpuInfo, GraphCheck, ModelList, PackageExportResult, PackageImportResult, PluginStatusRow, RegistryPlugin,
  ServiceList,
} from "./panelRecords";

export interface DataHomeInfo {
  home: string;
  models: string;
  default_home: string;
  custom: boolean;
  // What this start could not do with the user's files; absent when nothing.
  notice?: string;
}

// The chat-completions service the prompt tools call.
export interface AppSettings {
  llm_api_key: string;
  llm_model: string;
  llm_base_url: string;
}

// Where FFmpeg was found and which version it reports; the probe_ pair is ffprobe's.
export interface FfmpegProbe {
  found: boolean;
  path: string | null;
  version: string | null;
  probe_path: string | null;
  probe_version: string | null;
}

export interface CleanupReport {
  dirsRemoved: number;
  filesRemoved: number;
  bytesFreed: number;
}

// The MCP discovery record with the LAN address added. It also holds the
// agents' token, which the pages never show.
export interface McpInfo {
  host: string;
  port: number;
  lan_ip: string | null;
  [other: string]: unknown;
}

// An offered release; null from update_check when there is none.
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

// One "update://progress" event; total is null without a Content-Length.
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

// One row of a workspace listing: folders carry "dir" and the number of
// items inside; "modified" is in seconds since 1970.
export interface WorkspaceEntry {
  name: string;
  path: string;
  kind: "dir" | "file";
  file_type: string;
  size: number;
  modified: number;
  count: number;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// What a probe tells of a media file; durationSec and fps are null when not finite.
export interface MediaInfo {
  path: string;
  kind: "video" | "audio" | "image";
  durationSec: number | null;
  width: number;
  height: number;
  fps: number | null;
  hasAudio: boolean;
  videoCodec: string | null;
  audioCodec: string | null;
  audioChannels: number | null;
}

// One row of the recent-projects list; openedAt in seconds since 1970.
export interface RecentProject {
  path: string;
  name: string;
  openedAt: number;
}

// What the encoder detection found and the user's hardware preference.
export interface EncoderStatus {
  found: boolean;
  version: string;
  codec: string;
  hardware: boolean;
  candidates: string[];
  preferHardware: boolean;
}

// A finished export: its absolute path, the settings' size and frame rate,
// and the requested length.
export interface VideoInfo {
  path: string;
  width: number;
  height: number;
  fps: number;
  durationSec: number;
}

export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
}

export interface Transcript {
  text: string;
  language: string;
  segments: TranscriptSegment[];
  error?: string | null;
}

// The record of one export task.
export interface ExportTask {
  taskId: string;
  state: "running" | "done" | "failed" | "cancelled";
  progress: number | null;
  msg: string;
}

export interface Commands {
  data_home_info: { args: void; reply: DataHomeInfo };
  set_data_home: { args: { path: string }; reply: null };
  get_setting: { args: { key: string }; reply: string | null };
  set_setting: { args: { key: string; value: string }; reply: null };
  "plugin:app|version": { args: void; reply: string };
  get_settings: { args: void; reply: AppSettings };
  update_settings: { args: { settings: AppSettings }; reply: null };
  set_workspace_path: { args: { path: string }; reply: null };
  mcp_info: { args: void; reply: McpInfo | null };
  probe_ffmpeg: { args: void; reply: FfmpegProbe };
  set_ffmpeg_path: { args: { path: string }; reply: null };
  cleanup_cache: { args: void; reply: CleanupReport };
  update_check: { args: void; reply: UpdateInfo | null };
  update_install: { args: void; reply: null };
  update_configured: { args: void; reply: boolean };
  "plugin:event|listen": {
    args: { event: string; target: { kind: "Any" }; handler: number };
    reply: number;
  };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; reply: null };
  "plugin:dialog|open": { args: { options: DialogOptions }; reply: string | string[] | null };
  "plugin:dialog|save": { args: { options: DialogOptions }; reply: string | null };
  get_workspace_path: { args: void; reply: string };
  workspace_list: { args: { sub?: string }; reply: WorkspaceEntry[] };
  workspace_import: { args: { sources: string[] }; reply: string[] };
  workspace_delete: { args: { path: string }; reply: null };
  workspace_scan_files: { args: void; reply: WorkspaceEntry[] };
  probe_media: { args: { path: string }; reply: MediaInfo };
  probe_video_duration: { args: { path: string }; reply: number };
  audio_peaks: {
    args: { path: string; start?: number; duration?: number; buckets?: number };
    reply: number[];
  };
  ensure_video_proxy: { args: { input: string; maxWidth?: number }; reply: string };
  studio_save_project: { args: { path: string; doc: object }; reply: string };
  studio_load_project: { args: { path: string }; reply: unknown };
  studio_recent_projects: { args: void; reply: RecentProject[] };
  studio_forget_project: { args: { path: string }; reply: RecentProject[] };
  flow_list_node_types: { args: void; reply: NodeType[] };
  flow_validate: { args: { graph: Graph }; reply: GraphIssue[] };
  flow_estimate: { args: { graph: Graph }; reply: GraphEstimate };
  flow_expand_spec: { args: { nodeType: string; params?: unknown }; reply: ExpandedSpec };
  flow_list_graphs: { args: void; reply: string[] };
  flow_load_graph: { args: { name: string }; reply: FlowDoc };
  flow_save_graph: { args: { name: string; doc: FlowDoc }; reply: string };
  flow_rename_graph: { args: { from: string; to: string }; reply: string };
  flow_delete_graph: { args: { name: string }; reply: null };
  flow_write_mask: { args: { bytes: number[] }; reply: string };
  flow_list_queue: { args: void; reply: QueueLimits };
  flow_clear_queue: { args: void; reply: number };
  flow_run: {
    args: { graph: Graph; executionId: string; label: string; targets: string[] | null; refresh: boolean };
    reply: RunOutcome;
  };
  flow_cancel: { args: { executionId: string }; reply: null };
  ffmpeg_status: { args: void; reply: EncoderStatus };
  set_encoder_pref: { args: { hardware: boolean }; reply: null };
  cover_frame: { args: { video: string; time: number }; reply: string };
  timeline_export: { args: ExportRequest; reply: VideoInfo };
  reveal_in_folder: { args: { path: string }; reply: null };
  read_text_file: { args: { path: string }; reply: string };
  extract_audio: { args: { videoPath: string }; reply: string };
  extract_clip_audio: { args: { videoPath: string; start: number; duration: number }; reply: string };
  transcribe_audio: { args: { audioPath: string }; reply: Transcript };
  timeline_export_status: { args: { taskId: string }; reply: ExportTask | null };
  render_optimized_prompt: { args: { params: { slots: Slots; target: string } }; reply: RenderedPrompt };
  trained_voice_list: { args: void; reply: TrainedVoiceInfo[] };
  generator_list: { args: void; reply: GeneratorRecord[] };
  generator_publish: { args: { name: string; doc: string }; reply: GeneratorRecord };
  generator_update: { args: { id: string; doc: string }; reply: null };
  generator_rename: { args: { id: string; name: string }; reply: null };
  generator_delete: { args: { id: string }; reply: null };
  generate_image: { args: { params: ImageRequest }; reply: ImageTask };
  get_image_status: { args: { taskId: string }; reply: ImageTask | null };
  synthesize_tts: { args: { params: SpeechRequest }; reply: SpeechResult };
  flow_list_models: { args: void; reply: ModelList };
  flow_download_model: { args: { modelId: string }; reply: null };
  flow_cancel_model_download: { args: { modelId: string }; reply: boolean };
  flow_list_model_downloads: { args: void; reply: string[] };
  flow_list_plugins: { args: void; reply: PluginStatusRow[] };
  flow_list_registry: { args: void; reply: RegistryPlugin[] };
  flow_install_plugin: { args: { name: string }; reply: null };
  flow_cancel_plugin_install: { args: { name: string }; reply: boolean };
  flow_check_graph: { args: { graph: Graph }; reply: GraphCheck };
  flow_list_services: { args: void; reply: ServiceList };
  flow_stop_all_services: { args: void; reply: number };
  flow_kill_process: { args: { pid: number }; reply: string };
  flow_hardware: { args: void; reply: GpuInfo };
  flow_set_vram_budget: { args: { gb: number | null }; reply: GpuInfo };
  flow_export_package: { args: { path: string; name: string; doc: FlowDoc }; reply: PackageExportResult };
  flow_import_package: { args: { path: string }; reply: PackageImportResult };
  flow_list_templates: { args: void; reply: FlowTemplate[] };
}

export type Command = keyof Commands;
export type ArgsOf<C extends Command> = Commands[C]["args"];
export type ReplyOf<C extends Command> = Commands[C]["reply"];

export class InvokeError extends Error {
  constructor(readonly command: string, text: string) {
    super(text);
    this.name = "InvokeError";
  }
}

// The text to show for a failure caught around invoke or anything else.
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export function invoke<C extends Command>(
  cmd: C,
  ...args: ArgsOf<C> extends void ? [] : [ArgsOf<C>]
): Promise<ReplyOf<C>> {
  const b = bridge();
  if (!b) return Promise.reject(new InvokeError(cmd, T.bridgeMissing));
  let call: Promise<unknown>;
  try {
    call = args.length ? b.invoke(cmd, args[0] as Record<string, unknown>) : b.invoke(cmd);
  } catch (e) {
    return Promise.reject(new InvokeError(cmd, failureText(e)));
  }
  return Promise.resolve(call).then(
    (reply) => reply as ReplyOf<C>,
    (e: unknown) => {
      throw new InvokeError(cmd, failureText(e));
    },
  );
}

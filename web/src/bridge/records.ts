// The records of the commands that the studio's and the flow editor's
// features send and read besides the flow's own (flowRecords.ts) and its
// panels' (panelRecords.ts): published generators, trained voices, prompt
// slots, the studio's image and speech tasks, and the timeline export
// request with the clips and settings it carries.

// A published generator as the generator commands answer it.
export interface GeneratorRecord {
  id: string;
  name: string;
  doc: string;
  created_at: string;
  updated_at: string;
}

// One trained voice of the voice library.
export interface TrainedVoiceInfo {
  name: string;
  backend: "cosyvoice3" | "indextts" | string;
  createdAt: string;
  steps: number | null;
  samples: number | null;
  tensors: number | null;
  cond: number | null;
}

// The twelve keys the worker writes, in its order; "quality" and "negative"
// travel along but are not edited.
export const SLOT_KEYS = [
  "style", "shot", "subject", "action", "camera", "lighting", "environment", "quality", "audio", "music",
  "dialogue", "negative",
] as const;
export type SlotKey = (typeof SLOT_KEYS)[number];
export type Slots = Record<SlotKey, string>;

// What render_optimized_prompt answers.
export interface RenderedPrompt {
  positive: string;
  negative: string;
  slots: Slots;
}

// The studio's image and speech tasks: what they ask and what they answer.
export interface ImageRequest {
  prompt: string;
  width: number;
  height: number;
  steps: number;
  cfg_scale: number;
  count: number;
}

export interface ImageItem {
  path: string;
  width: number;
  height: number;
  seed: number;
}

export interface ImageTask {
  taskId: string;
  status: "running" | "completed" | "failed" | string;
  phase: string;
  images: ImageItem[];
  error: string | null;
}

export interface SpeechRequest {
  text: string;
  voice: string;
  speed: number;
}

export interface SpeechResult {
  task_id: string;
  audio_path: string;
  duration_ms: number;
  error: string | null;
}

// One clip as the export reads it; fields the page does not edit (kfPoints,
// pip and the rest of the record) are carried along untouched.
export interface TimelineClip {
  id: string;
  label: string;
  kind?: string;
  videoPath?: string;
  audioPath?: string;
  text?: string;
  start?: number;
  duration: number;
  trimStart?: number;
  [field: string]: unknown;
}

// The export settings, and the request of a timeline export.
export interface ExportSet {
  w: number;
  h: number;
  fps: number;
  crf: number;
  abitrate: string;
  asr: number;
  normalizeLoudness: boolean;
  coverTime: number;
}

export interface ExportRequest {
  taskId: string;
  clips: TimelineClip[];
  starts: number[];
  total: number;
  bgmClips: TimelineClip[];
  subsClips: TimelineClip[];
  overlayClips: TimelineClip[];
  audioMuted: boolean;
  videoMuted: boolean;
  exportSet: ExportSet & { hwAccel: boolean };
}

// The export settings the panel offers and keeps, and the request it sends:
// the timeline split into the main clips with their starts, the music,
// subtitle and overlay lists and the mute switches, with every setting.
import type { ExportRequest, ExportSet, TimelineClip } from "../../bridge/records";
import type { Timeline } from "../document";
import { clipStart, mainTrack, timelineEnd, trackKindOf } from "../timeline";

export const CRF_CHOICES = [14, 20, 26] as const;
export const ABITRATE_CHOICES = ["96k", "128k", "192k", "256k"] as const;
export const ASR_CHOICES = [44100, 48000] as const;
export const MIN_SIDE = 64;
export const MAX_SIDE = 7680;

export const DEFAULT_EXPORT: ExportSet = {
  w: 1080, h: 1920, fps: 30, crf: 20, abitrate: "192k", asr: 48000, normalizeLoudness: true, coverTime: 0,
};

// A side as the encoder takes it: even, from 64 to 7680.
export function evenSide(v: number, fallback: number): number {
  if (!Number.isFinite(v)) return fallback;
  const clamped = Math.min(MAX_SIDE, Math.max(MIN_SIDE, Math.round(v)));
  return clamped % 2 === 0 ? clamped : clamped - 1;
}

const oneOf = <V>(choices: readonly V[], v: unknown, fallback: V): V =>
  choices.includes(v as V) ? (v as V) : fallback;

// Kept settings read back; anything missing or out of its set takes the default.
export function readExportSet(text: string | null): ExportSet {
  let v: Record<string, unknown> = {};
  try {
    const parsed: unknown = text ? JSON.parse(text) : null;
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) v = parsed as Record<string, unknown>;
  } catch {
    // an unreadable kept value is the defaults
  }
  const d = DEFAULT_EXPORT;
  const num = (x: unknown, fallback: number) => (typeof x === "number" && Number.isFinite(x) ? x : fallback);
  return {
    w: evenSide(num(v.w, d.w), d.w),
    h: evenSide(num(v.h, d.h), d.h),
    fps: Math.max(1, Math.round(num(v.fps, d.fps))),
    crf: oneOf(CRF_CHOICES, v.crf, d.crf),
    abitrate: oneOf(ABITRATE_CHOICES, v.abitrate, d.abitrate),
    asr: oneOf(ASR_CHOICES, v.asr, d.asr),
    normalizeLoudness: typeof v.normalizeLoudness === "boolean" ? v.normalizeLoudness : d.normalizeLoudness,
    coverTime: Math.max(0, num(v.coverTime, d.coverTime)),
  };
}

const byStart = (a: TimelineClip, b: TimelineClip) => clipStart(a) - clipStart(b);

// The main track is the first video track; clips of the other tracks go to
// the list of their kind (a mixed track's clips by their own kind). A muted
// music or overlay track leaves its clips out; the switches carry the main
// track's mute and whether every sound track is muted.
export function exportRequest(t: Timeline, set: ExportSet, hwAccel: boolean, now = Date.now()): ExportRequest {
  const main = mainTrack(t);
  const bgm: TimelineClip[] = [];
  const subs: TimelineClip[] = [];
  const overlays: TimelineClip[] = [];
  const soundTracks = t.tracks.filter((tr) => tr.kind === "audio");
  for (const tr of t.tracks) {
    if (tr === main || tr.muted) continue;
    for (const c of tr.clips) {
      const kind = tr.kind === "auto" ? trackKindOf(c.kind) : tr.kind;
      if (kind === "audio") bgm.push(c);
      else if (kind === "text") subs.push(c);
      else overlays.push(c);
    }
  }
  const clips = [...(main?.clips ?? [])].sort(byStart);
  return {
    taskId: `render_${now}`,
    clips,
    starts: clips.map(clipStart),
    total: timelineEnd(t),
    bgmClips: bgm.sort(byStart),
    subsClips: subs.sort(byStart),
    overlayClips: overlays.sort(byStart),
    audioMuted: soundTracks.length > 0 && soundTracks.every((tr) => tr.muted),
    videoMuted: main?.muted ?? false,
    exportSet: { ...set, hwAccel },
  };
}

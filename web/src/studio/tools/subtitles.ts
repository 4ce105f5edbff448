// Subtitles and sound from files: SRT text read into cues, the segments of
// a transcript kept when they can be shown, and the subtitle and sound clips
// these become on the timeline.
import type { TranscriptSegment } from "../../bridge/invoke";
import { fmt, T } from "../../text/texts";
import { newId, type Timeline, type Track } from "../document";
import { type TimelineClip } from "../../bridge/records";
import { addClip, addTrack, clipEnd, clipStart, placeFor } from "../timeline";

export interface Cue {
  start: number;
  end: number;
  text: string;
}

const TIME = /(\d+):(\d{1,2}):(\d{1,2})(?:[,.](\d{1,3}))?/;
const TIMING = new RegExp(`^\\s*${TIME.source}\\s*-->\\s*${TIME.source}`);

const seconds = (h: string, m: string, s: string, ms = "0") =>
  Number(h) * 3600 + Number(m) * 60 + Number(s) + Number(ms.padEnd(3, "0")) / 1000;

// Reads SRT text: blocks apart by blank lines, each an optional number, a
// timing line and the text lines (joined by line feeds). Blocks without a
// timing line, without text or ending before they start are left out.
export function parseSrt(text: string): Cue[] {
  const lines = text.replace(/^\uFEFF/, "").split(/\r\n|\r|\n/);
  const cues: Cue[] = [];
  let cur: Cue | null = null;
  const close = () => {
    if (cur && cur.text.trim() && cur.end > cur.start) cues.push({ ...cur, text: cur.text.trim() });
    cur = null;
  };
  for (const line of lines) {
    const timing = TIMING.exec(line);
    if (timing) {
      // A timing line opens a cue even where no blank line closed the last one.
      close();
      const [, h1, m1, s1, ms1, h2, m2, s2, ms2] = timing;
      cur = { start: seconds(h1, m1, s1, ms1), end: seconds(h2, m2, s2, ms2), text: "" };
    } else if (!line.trim()) {
      close();
    } else if (cur) {
      cur.text += (cur.text ? "\n" : "") + line.trim();
    }
  }
  close();
  return cues;
}

// The segments a subtitle can show: with text, ending after they start.
export function usableSegments(segments: readonly TranscriptSegment[]): Cue[] {
  return segments
    .filter((s) => s.text.trim() !== "" && Number.isFinite(s.start) && Number.isFinite(s.end) && s.end > s.start)
    .map((s) => ({ start: s.start, end: s.end, text: s.text.trim() }));
}

// The cues as subtitle clips on the first track that takes text, shifted by `offset`.
export function addSubtitles(t: Timeline, cues: readonly Cue[], offset = 0): Timeline {
  const place = placeFor(t, "text");
  if (!place || cues.length === 0) return t;
  return cues.reduce((cur, c) => addClip(cur, place.trackId, {
    id: newId("clip"), label: c.text, kind: "text", text: c.text,
    start: Math.max(0, c.start + offset), duration: c.end - c.start,
  }), t);
}

// The cues that would cover a subtitle already on the track the subtitles go
// to (shifted by `offset` as addSubtitles shifts them), and the others.
export function splitOverlapping(t: Timeline, cues: readonly Cue[], offset = 0): { fit: Cue[]; over: Cue[] } {
  const place = placeFor(t, "text");
  const track = place ? t.tracks.find((tr) => tr.id === place.trackId) : undefined;
  const taken = (track?.clips ?? []).filter((c) => c.kind === "text");
  const fit: Cue[] = [];
  const over: Cue[] = [];
  for (const c of cues) {
    const start = Math.max(0, c.start + offset);
    const end = start + (c.end - c.start);
    const covers = taken.some((k) => clipStart(k) < end - EDGE && clipEnd(k) > start + EDGE);
    (covers ? over : fit).push(c);
  }
  return { fit, over };
}

// The sound taken from a clip, as long as the clip and at the clip's own
// time: on the first unlocked sound track with nothing there, else on a new
// track (named `newTrack`).
export function addDetachedSound(t: Timeline, from: TimelineClip, audioPath: string, label: string, newTrack: string): Timeline {
  const start = clipStart(from);
  const end = start + from.duration;
  const clear = (tr: Track) => tr.clips.every((c) => clipEnd(c) <= start + EDGE || clipStart(c) >= end - EDGE);
  let track = t.tracks.find((tr) => !tr.locked && tr.kind === "audio" && clear(tr))
    ?? t.tracks.find((tr) => !tr.locked && tr.kind === "auto" && tr.clips.length === 0);
  if (!track) {
    t = addTrack(t, newTrack);
    track = t.tracks[t.tracks.length - 1];
  }
  return addClip(t, track.id, { id: newId("clip"), label, kind: "audio", audioPath, start, duration: from.duration, trimStart: 0 });
}

// Clips that only touch at an edge do not overlap (rounding of seconds).
const EDGE = 1e-6;

const VIDEO_NAME = /\.(mp4|mov|webm|mkv|m4v)$/i;
export const isVideoName = (path: string) => VIDEO_NAME.test(path);

// The back end's transcription failures, led by their cause in the user's
// words: a missing program or model with what to do and then the path, a
// missing file, a worker that would not start or failed (its text after).
// Other texts are shown as they come.
const MISSING: [RegExp, string][] = [
  [/^transcribe worker not found: (.*)（(.*)）$/s, T.studioSpeechWorker],
  [/^transcribe model not found: (.*)（(.*)）$/s, T.studioSpeechModel],
  [/^punctuation model not found: (.*)（(.*)）$/s, T.studioSpeechPunct],
];

export function speechFailureText(text: string): string {
  for (const [re, what] of MISSING) {
    const m = re.exec(text);
    if (m) return fmt(T.studioSpeechMissing, what, m[2], m[1]);
  }
  const file = /^(?:Audio|Video) file not found: (.*)$/s.exec(text);
  if (file) return fmt(T.studioSpeechNoFile, file[1]);
  const start = /^Failed to run transcribe worker: (.*)$/s.exec(text);
  if (start) return fmt(T.studioSpeechNoStart, start[1]);
  if (/^(?:Transcribe failed \(exit=|Failed to parse transcribe output: |unknown error$)/.test(text))
    return fmt(T.studioSpeechFailed, text);
  return text;
}

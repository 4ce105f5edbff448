// Edits of the timeline as plain functions from one state to the next: which
// track takes which clip, adding, moving, trimming, splitting and removing
// clips, snapping to clip edges, and the clip under a time. Locked tracks
// refuse every edit (the function answers the state unchanged).
import { newId, type ClipKind, type Timeline, type Track, type TrackKind } from "./document";
import { type TimelineClip } from "../bridge/records";

export const MIN_CLIP_SECONDS = 0.1;

export const clipStart = (c: TimelineClip) => c.start ?? 0;
export const clipEnd = (c: TimelineClip) => clipStart(c) + c.duration;

export function trackKindOf(kind: string | undefined): TrackKind {
  if (kind === "audio") return "audio";
  if (kind === "text") return "text";
  return "video";
}

export function accepts(track: Track, kind: string | undefined): boolean {
  return !track.locked && (track.kind === "auto" || track.kind === trackKindOf(kind));
}

export function timelineEnd(t: Timeline): number {
  let end = 0;
  for (const tr of t.tracks) for (const c of tr.clips) end = Math.max(end, clipEnd(c));
  return end;
}

export function findClip(t: Timeline, id: string): { track: Track; clip: TimelineClip } | null {
  for (const track of t.tracks) {
    const clip = track.clips.find((c) => c.id === id);
    if (clip) return { track, clip };
  }
  return null;
}

function mapTracks(t: Timeline, f: (tr: Track) => Track): Timeline {
  return { ...t, tracks: t.tracks.map(f) };
}

const byStart = (a: TimelineClip, b: TimelineClip) => clipStart(a) - clipStart(b);

// Adds a clip to a track that takes its kind; an "auto" track takes the kind
// of its first clip.
export function addClip(t: Timeline, trackId: string, clip: TimelineClip): Timeline {
  const track = t.tracks.find((tr) => tr.id === trackId);
  if (!track || !accepts(track, clip.kind)) return t;
  return mapTracks(t, (tr) => tr.id !== trackId ? tr : {
    ...tr,
    kind: tr.kind === "auto" ? trackKindOf(clip.kind) : tr.kind,
    clips: [...tr.clips, clip].sort(byStart),
  });
}

// The first unlocked track that takes the kind, and the end of its last clip.
export function placeFor(t: Timeline, kind: ClipKind): { trackId: string; start: number } | null {
  const track = t.tracks.find((tr) => !tr.locked && tr.kind === trackKindOf(kind))
    ?? t.tracks.find((tr) => accepts(tr, kind));
  if (!track) return null;
  return { trackId: track.id, start: track.clips.reduce((e, c) => Math.max(e, clipEnd(c)), 0) };
}

export function moveClip(t: Timeline, id: string, toTrackId: string, start: number): Timeline {
  const found = findClip(t, id);
  const target = t.tracks.find((tr) => tr.id === toTrackId);
  if (!found || !target || found.track.locked) return t;
  if (target.id !== found.track.id && !accepts(target, found.clip.kind)) return t;
  const moved = { ...found.clip, start: Math.max(0, start) };
  const removed = mapTracks(t, (tr) => tr.id === found.track.id ? { ...tr, clips: tr.clips.filter((c) => c.id !== id) } : tr);
  return mapTracks(removed, (tr) => tr.id !== toTrackId ? tr : {
    ...tr,
    kind: tr.kind === "auto" ? trackKindOf(moved.kind) : tr.kind,
    clips: [...tr.clips, moved].sort(byStart),
  });
}

function replaceClip(t: Timeline, id: string, f: (c: TimelineClip) => TimelineClip[]): Timeline {
  const found = findClip(t, id);
  if (!found || found.track.locked) return t;
  return mapTracks(t, (tr) => tr.id !== found.track.id ? tr : { ...tr, clips: tr.clips.flatMap((c) => c.id === id ? f(c) : [c]) });
}

// Media clips keep their source offset: trimming the head moves trimStart
// with it, and never before the source's first second. `limit` is the
// source's length where known.
const hasSource = (c: TimelineClip) => c.kind === "video" || c.kind === "audio";

export function trimClip(t: Timeline, id: string, side: "start" | "end", to: number, limit?: number): Timeline {
  return replaceClip(t, id, (c) => {
    const start = clipStart(c);
    const end = clipEnd(c);
    const trim = c.trimStart ?? 0;
    if (side === "end") {
      let e = Math.max(to, start + MIN_CLIP_SECONDS);
      if (hasSource(c) && limit !== undefined) e = Math.min(e, start + limit - trim);
      return [{ ...c, duration: e - start }];
    }
    let s = Math.min(Math.max(to, 0), end - MIN_CLIP_SECONDS);
    if (hasSource(c)) s = Math.max(s, start - trim);
    const next: TimelineClip = { ...c, start: s, duration: end - s };
    if (hasSource(c)) next.trimStart = trim + (s - start);
    return [next];
  });
}

// Two clips where one was, cut at `at`; nothing happens unless `at` lies
// inside the clip.
export function splitClip(t: Timeline, id: string, at: number): Timeline {
  return replaceClip(t, id, (c) => {
    const start = clipStart(c);
    if (at <= start + MIN_CLIP_SECONDS / 2 || at >= clipEnd(c) - MIN_CLIP_SECONDS / 2) return [c];
    const head = { ...c, duration: at - start };
    const tail: TimelineClip = { ...c, id: newId("clip"), start: at, duration: clipEnd(c) - at };
    if (hasSource(c)) tail.trimStart = (c.trimStart ?? 0) + (at - start);
    return [head, tail];
  });
}

export function removeClip(t: Timeline, id: string): Timeline {
  return replaceClip(t, id, () => []);
}

// A track whose kind its first clip decides.
export function addTrack(t: Timeline, label: string): Timeline {
  return { ...t, tracks: [...t.tracks, { id: newId("track"), kind: "auto", label, clips: [], muted: false, locked: false }] };
}

export function setTrack(t: Timeline, id: string, change: Partial<Pick<Track, "muted" | "locked">>): Timeline {
  return mapTracks(t, (tr) => (tr.id === id ? { ...tr, ...change } : tr));
}

// The nearest clip edge (of other clips) or extra point within `tolerance`
// of any of the candidate times; answers the shift that snaps, or 0.
export function snapShift(t: Timeline, exclude: string, candidates: number[], tolerance: number, extra: number[] = []): number {
  const edges = [...extra];
  for (const tr of t.tracks) for (const c of tr.clips) if (c.id !== exclude) edges.push(clipStart(c), clipEnd(c));
  let best = 0;
  let bestDistance = tolerance;
  for (const x of candidates) {
    for (const e of edges) {
      const d = Math.abs(e - x);
      if (d <= bestDistance) {
        bestDistance = d;
        best = e - x;
      }
    }
  }
  return best;
}

export function clipAt(track: Track | undefined, time: number): TimelineClip | null {
  return track?.clips.find((c) => time >= clipStart(c) && time < clipEnd(c)) ?? null;
}

// The main track is the first video track; the export renders it as such.
export function mainTrack(t: Timeline): Track | undefined {
  return t.tracks.find((tr) => tr.kind === "video");
}

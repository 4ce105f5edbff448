// The studio's timeline state and its project document: the track and clip
// shapes, reading a document back (its version rules), writing it in its
// member order, the capped list of earlier states, and the file name the
// save-as dialog proposes. No calls to the program here.
import type { TimelineClip } from "../bridge/records";
import { T } from "../text/texts";
import { pushUndo, UNDO_DEPTH } from "../undo";

export type TrackKind = "video" | "audio" | "text" | "auto";
export type ClipKind = "video" | "image" | "audio" | "text";

export interface Track {
  id: string;
  kind: TrackKind;
  label: string;
  clips: TimelineClip[];
  muted: boolean;
  locked: boolean;
}

export interface Marker {
  id: string;
  time: number;
  label: string;
  [field: string]: unknown;
}

export interface Timeline {
  tracks: Track[];
  markers: Marker[];
}

// An earlier state of the timeline; the list holds the newest first.
export interface Version extends Timeline {
  id: string;
  at: number;
  label: string;
}

export const DOC_VERSION = 2;
export const MAX_VERSIONS = UNDO_DEPTH;
export const PROJECT_EXTENSION = "vxlproj";

export function newId(prefix: string): string {
  return `${prefix}_${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
}

export function defaultTracks(): Track[] {
  const track = (id: string, kind: TrackKind, label: string): Track =>
    ({ id, kind, label, clips: [], muted: false, locked: false });
  return [
    track("main", "video", T.studioTrackMain),
    track("overlay", "video", T.studioTrackOverlay),
    track("bgm", "audio", T.studioTrackMusic),
    track("subs", "text", T.studioTrackText),
  ];
}

export function emptyTimeline(): Timeline {
  return { tracks: defaultTracks(), markers: [] };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const TRACK_KINDS: readonly string[] = ["video", "audio", "text", "auto"];

function readClip(v: unknown): TimelineClip | null {
  if (!isObject(v)) return null;
  const duration = typeof v.duration === "number" && Number.isFinite(v.duration) ? v.duration : 0;
  return {
    ...v,
    id: typeof v.id === "string" && v.id ? v.id : newId("clip"),
    label: typeof v.label === "string" ? v.label : "",
    duration,
  };
}

function readTrack(v: unknown): Track | null {
  if (!isObject(v)) return null;
  const kind = typeof v.kind === "string" && TRACK_KINDS.includes(v.kind) ? (v.kind as TrackKind) : "auto";
  return {
    id: typeof v.id === "string" && v.id ? v.id : newId("track"),
    kind,
    label: typeof v.label === "string" ? v.label : "",
    clips: Array.isArray(v.clips) ? v.clips.map(readClip).filter((c): c is TimelineClip => c !== null) : [],
    muted: v.muted === true,
    locked: v.locked === true,
  };
}

// A timeline without tracks could take no clip: it gets the default ones.
function readTracks(v: unknown): Track[] {
  const tracks = Array.isArray(v) ? v.map(readTrack).filter((t): t is Track => t !== null) : [];
  return tracks.length ? tracks : defaultTracks();
}

function readMarkers(v: unknown): Marker[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).map((m) => ({
    ...m,
    id: typeof m.id === "string" ? m.id : newId("marker"),
    time: typeof m.time === "number" ? m.time : 0,
    label: typeof m.label === "string" ? m.label : "",
  }));
}

export function readVersions(v: unknown): Version[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).slice(0, MAX_VERSIONS).map((s) => ({
    id: typeof s.id === "string" ? s.id : newId("v"),
    at: typeof s.at === "number" ? s.at : 0,
    label: typeof s.label === "string" ? s.label : "",
    tracks: readTracks(s.tracks),
    markers: readMarkers(s.markers),
  }));
}

// A missing or non-numeric version counts as 1, one above 2 as 2.
function documentVersion(doc: Record<string, unknown>): number {
  const v = doc.version;
  if (typeof v !== "number" || !Number.isFinite(v)) return 1;
  return Math.min(v, DOC_VERSION);
}

export interface ReadDocument {
  timeline: Timeline;
  versions: Version[];
}

// Markers and versions count only from version 2 on.
export function readDocument(doc: unknown): ReadDocument {
  const d = isObject(doc) ? doc : {};
  const v2 = documentVersion(d) >= 2;
  return {
    timeline: { tracks: readTracks(d.tracks), markers: v2 ? readMarkers(d.markers) : [] },
    versions: v2 ? readVersions(d.versions) : [],
  };
}

// The document in its member order: version, tracks, markers, versions, savedAt.
export function writeDocument(timeline: Timeline, versions: readonly Version[], savedAt: number) {
  return {
    version: DOC_VERSION,
    tracks: timeline.tracks.map((t) => ({
      id: t.id, kind: t.kind, label: t.label, clips: t.clips, muted: t.muted, locked: t.locked,
    })),
    markers: timeline.markers,
    versions: versions.slice(0, MAX_VERSIONS).map((s) => ({
      id: s.id, at: s.at, label: s.label, tracks: s.tracks, markers: s.markers,
    })),
    savedAt,
  };
}

export function pushVersion(versions: readonly Version[], timeline: Timeline, label: string, at = Date.now()): Version[] {
  return pushUndo(versions, { id: newId("v"), at, label, ...timeline });
}

// The file name less its last "." and what follows; a name whose only "."
// leads is taken whole.
export function fileStem(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

// The workspace folder, its separator ("/" when the folder's path holds one),
// the open file's stem or the untitled name, and the extension.
export function saveAsDefaultPath(workspace: string | null, current: string | null): string {
  const file = `${current ? fileStem(current) : T.studioUntitled}.${PROJECT_EXTENSION}`;
  if (!workspace) return file;
  return workspace + (workspace.includes("/") ? "/" : "\\") + file;
}

export function hasContent(t: Timeline): boolean {
  return t.markers.length > 0 || t.tracks.some((tr) => tr.clips.length > 0);
}

// The studio's state for the whole page load: the timeline with its earlier
// states (undo) and the states undone (redo), where it is kept (the program's
// settings while no project file is open, "临时会话", else the open file,
// saved 800 ms after each change), the recent-projects list, the imported
// media and the workspace's media files. Components read it through
// useStudio and change it only through the functions below.
import { keptSetting } from "../bridge/keptSetting";
import { store } from "../store";
import {
  failureText, invoke, type DialogFilter, type DialogOptions, type MediaInfo, type RecentProject, type WorkspaceEntry,
} from "../bridge/invoke";
import { fmt, T } from "../text/texts";
import { emptyTimeline, fileName, hasContent, MAX_VERSIONS, newId, PROJECT_EXTENSION, pushVersion, readDocument, readVersions, saveAsDefaultPath, writeDocument, type ClipKind, type Timeline, type Version } from "./document";
import { type TimelineClip } from "../bridge/records";
import { addClip, placeFor } from "./timeline";

export const KEY_TIMELINE = "vexlume_timeline";
export const KEY_HISTORY = "vexlume_tl_history";
export const KEY_PROJECT = "vexlume_studio_project";
// The imported media list, kept like the session so a restart keeps it too.
export const KEY_MEDIA = "studio.media";
export const AUTOSAVE_MS = 800;
// A picture lies this long on the timeline when it is added.
export const IMAGE_SECONDS = 3;
export const TEXT_SECONDS = 3;

export interface MediaItem {
  path: string;
  name: string;
  kind: ClipKind;
  duration: number;
  width: number;
  height: number;
  hasAudio: boolean;
}

export type Status = { ok: boolean; text: string; autosave?: boolean } | null;

export interface StudioState {
  ready: boolean;
  timeline: Timeline;
  versions: Version[];
  redo: Version[];
  project: string | null;
  dirty: boolean;
  status: Status;
  recent: RecentProject[];
  media: MediaItem[];
  assets: WorkspaceEntry[] | null;
  workspace: string | null;
}

function initial(): StudioState {
  return {
    ready: false, timeline: emptyTimeline(), versions: [], redo: [], project: null, dirty: false,
    status: null, recent: [], media: [], assets: null, workspace: null,
  };
}

const studio = store(initial());

function set(change: Partial<StudioState>) {
  studio.set({ ...studio.get(), ...change });
}

export const studioState = studio.get;

export const useStudio = studio.use;

export const PROJECT_FILTERS: DialogFilter[] = [{ name: T.studioProjectFilter, extensions: [PROJECT_EXTENSION] }];
const VIDEO_EXT = ["mp4", "mov", "webm", "mkv", "avi", "m4v"];
const IMAGE_EXT = ["png", "jpg", "jpeg", "webp", "bmp", "gif"];
const AUDIO_EXT = ["mp3", "wav", "m4a", "aac", "flac", "ogg", "wma"];
export const MEDIA_FILTERS: DialogFilter[] = [
  { name: T.studioFilterMedia, extensions: [...VIDEO_EXT, ...IMAGE_EXT, ...AUDIO_EXT] },
  { name: T.studioFilterVideo, extensions: VIDEO_EXT },
  { name: T.studioFilterImage, extensions: IMAGE_EXT },
  { name: T.studioFilterAudio, extensions: AUDIO_EXT },
];

// ---- start ----

let started: Promise<void> | null = null;

export function startStudio(): Promise<void> {
  started ??= start();
  return started;
}

// The studio shown: the session starts the first time; each later time the
// asset column is read again, since runs, exports and generators elsewhere
// may have written files meanwhile.
export function showStudio(): Promise<void> {
  if (!started) return startStudio();
  return started.then(refreshAssets);
}

// A failure line goes with the user's next action; an autosave's failure
// stays until a save succeeds.
export function dismissFailure(): void {
  const { status } = studioState();
  if (status && !status.ok && !status.autosave) set({ status: null });
}

function parseJson(text: string | null): unknown {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

async function start() {
  const [timelineText, historyText, project, mediaText, workspace] = await Promise.all([
    keptSetting(KEY_TIMELINE).read(),
    keptSetting(KEY_HISTORY).read(),
    keptSetting(KEY_PROJECT).read(),
    keptSetting(KEY_MEDIA).read(),
    invoke("get_workspace_path").catch(() => null),
  ]);
  const session = parseJson(timelineText);
  set({
    timeline: session ? readDocument(session).timeline : emptyTimeline(),
    versions: readVersions(parseJson(historyText)),
    media: readMedia(parseJson(mediaText)),
    workspace,
  });
  if (project) {
    try {
      showProject(project, await invoke("studio_load_project", { path: project }));
    } catch (e) {
      rememberProject("");
      set({ status: { ok: false, text: T.studioReopenFailed + failureText(e) } });
    }
  }
  set({ ready: true });
  await Promise.all([refreshRecent(), refreshAssets()]);
}

// ---- edits, undo and redo ----

let changes = 0;

function commit(timeline: Timeline, versions: Version[], redo: Version[]) {
  changes++;
  set({ timeline, versions, redo: redo.slice(0, MAX_VERSIONS), dirty: studioState().project !== null });
  if (studioState().project === null) writeSession();
  else scheduleAutosave();
}

// The open file's path is written at once: a page closed right after opening
// a file must still reopen it next time.
function rememberProject(path: string) {
  const kept = keptSetting(KEY_PROJECT);
  kept.write(path);
  void kept.flush();
}

function writeSession() {
  keptSetting(KEY_TIMELINE).write(JSON.stringify({ version: 2, ...studioState().timeline }));
  keptSetting(KEY_HISTORY).write(JSON.stringify(studioState().versions));
}

function clearSession() {
  keptSetting(KEY_TIMELINE).write("");
  keptSetting(KEY_HISTORY).write("");
}

// Applies an edit; one that changes nothing leaves no earlier state behind.
export function edit(change: (t: Timeline) => Timeline, label: string): void {
  const next = change(studioState().timeline);
  if (next === studioState().timeline) return;
  commit(next, pushVersion(studioState().versions, studioState().timeline, label), []);
}

const timelineOf = (v: Version): Timeline => ({ tracks: v.tracks, markers: v.markers });

export function undo(): void {
  const [previous, ...rest] = studioState().versions;
  if (!previous) return;
  commit(timelineOf(previous), rest, pushVersion(studioState().redo, studioState().timeline, previous.label));
}

export function redo(): void {
  const [next, ...rest] = studioState().redo;
  if (!next) return;
  commit(timelineOf(next), pushVersion(studioState().versions, studioState().timeline, next.label), rest);
}

// ---- project files ----

let autosaveTimer: ReturnType<typeof setTimeout> | undefined;
let saving: Promise<void> = Promise.resolve();

function scheduleAutosave() {
  clearTimeout(autosaveTimer);
  autosaveTimer = setTimeout(() => void save(true), AUTOSAVE_MS);
}

// Saves one after another; a save started for one file never marks another.
function save(auto: boolean): Promise<void> {
  clearTimeout(autosaveTimer);
  saving = saving.then(async () => {
    const path = studioState().project;
    if (!path) return;
    const seen = changes;
    try {
      const written = await invoke("studio_save_project", {
        path, doc: writeDocument(studioState().timeline, studioState().versions, Date.now()),
      });
      if (studioState().project !== path) return;
      if (written !== path) rememberProject(written);
      set({
        project: written,
        dirty: changes !== seen,
        status: auto ? (studioState().status?.autosave ? null : studioState().status) : { ok: true, text: fmt(T.studioSavedTo, written) },
      });
    } catch (e) {
      if (studioState().project !== path) return;
      set({
        status: auto
          ? { ok: false, text: T.studioAutosaveFailed + failureText(e), autosave: true }
          : { ok: false, text: failureText(e) },
      });
    }
  });
  return saving;
}

// Ctrl+S: the open file at once, or the save-as dialog in a session.
export function saveNow(): Promise<void> {
  return studioState().project ? save(false) : saveAs();
}

export async function saveAs(): Promise<void> {
  let chosen: string | null;
  try {
    chosen = await invoke("plugin:dialog|save", {
      options: {
        title: T.studioSaveTitle,
        defaultPath: saveAsDefaultPath(studioState().workspace, studioState().project),
        filters: PROJECT_FILTERS,
      },
    });
  } catch (e) {
    set({ status: { ok: false, text: failureText(e) } });
    return;
  }
  if (!chosen) return;
  const target = chosen;
  clearTimeout(autosaveTimer);
  saving = saving.then(async () => {
    const seen = changes;
    try {
      const written = await invoke("studio_save_project", {
        path: target, doc: writeDocument(studioState().timeline, studioState().versions, Date.now()),
      });
      if (studioState().project === null) clearSession();
      rememberProject(written);
      set({ project: written, dirty: changes !== seen, status: { ok: true, text: fmt(T.studioSavedTo, written) } });
      if (changes !== seen) scheduleAutosave();
    } catch (e) {
      set({ status: { ok: false, text: failureText(e) } });
    }
  });
  await saving;
  await refreshRecent();
}

function showProject(path: string, doc: unknown) {
  const { timeline, versions } = readDocument(doc);
  clearTimeout(autosaveTimer);
  changes++;
  set({ project: path, timeline, versions, redo: [], dirty: false });
  rememberProject(path);
}

// Replacing the timeline asks first while it holds what no file has.
function mayReplace(): boolean {
  if (studioState().project === null ? !hasContent(studioState().timeline) : !studioState().dirty) return true;
  return window.confirm(studioState().project === null ? T.studioDiscardSession : T.studioDiscardProject);
}

export async function openProject(path: string): Promise<void> {
  // A pending autosave goes out first, so only a failed one counts as unsaved.
  if (studioState().project !== null && studioState().dirty) await save(true);
  if (!mayReplace()) return;
  const fromSession = studioState().project === null;
  try {
    const doc = await invoke("studio_load_project", { path });
    showProject(path, doc);
    if (fromSession) clearSession();
    set({ status: { ok: true, text: fmt(T.studioOpened, fileName(path)) } });
  } catch (e) {
    set({ status: { ok: false, text: failureText(e) } });
  }
  await refreshRecent();
}

// The files chosen in the open dialog (none when cancelled); a dialog that
// fails shows its text behind `prefix`.
async function chooseFiles(options: DialogOptions, prefix = ""): Promise<string[]> {
  try {
    const chosen = await invoke("plugin:dialog|open", { options });
    return chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
  } catch (e) {
    set({ status: { ok: false, text: prefix + failureText(e) } });
    return [];
  }
}

export async function openDialog(): Promise<void> {
  const [path] = await chooseFiles({ title: T.studioOpenTitle, multiple: false, filters: PROJECT_FILTERS });
  if (path) await openProject(path);
}

export async function refreshRecent(): Promise<void> {
  try {
    set({ recent: await invoke("studio_recent_projects") });
  } catch (e) {
    set({ status: { ok: false, text: failureText(e) } });
  }
}

export async function forgetRecent(path: string): Promise<void> {
  try {
    set({ recent: await invoke("studio_forget_project", { path }) });
  } catch (e) {
    set({ status: { ok: false, text: failureText(e) } });
  }
}

// ---- media ----

// Source lengths seen by probes, so trimming stops at a file's end.
const lengths = new Map<string, number>();

export function sourceLength(path: string | undefined): number | undefined {
  return path === undefined ? undefined : lengths.get(path);
}

const MEDIA_KINDS: readonly string[] = ["video", "image", "audio"];

function readMedia(v: unknown): MediaItem[] {
  if (!Array.isArray(v)) return [];
  const items = v.filter((m): m is MediaItem =>
    !!m && typeof m === "object" && typeof m.path === "string" && typeof m.name === "string"
    && MEDIA_KINDS.includes(m.kind) && typeof m.duration === "number");
  for (const m of items) if (m.kind !== "image") lengths.set(m.path, m.duration);
  return items;
}

function mediaOf(info: MediaInfo): MediaItem {
  const duration = info.kind === "image" ? IMAGE_SECONDS : info.durationSec ?? 0;
  if (info.kind !== "image") lengths.set(info.path, duration);
  return {
    path: info.path, name: fileName(info.path), kind: info.kind, duration,
    width: info.width, height: info.height, hasAudio: info.hasAudio,
  };
}

export async function importMedia(): Promise<void> {
  const paths = await chooseFiles(
    { title: T.studioImportTitle, multiple: true, filters: MEDIA_FILTERS }, T.studioImportFailed);
  for (const path of paths) {
    try {
      const item = mediaOf(await invoke("probe_media", { path }));
      set({ media: [...studioState().media.filter((m) => m.path !== item.path), item] });
      keptSetting(KEY_MEDIA).write(JSON.stringify(studioState().media));
    } catch (e) {
      set({ status: { ok: false, text: T.studioImportFailed + failureText(e) } });
    }
  }
}

export async function refreshAssets(): Promise<void> {
  try {
    set({ assets: await invoke("workspace_scan_files") });
  } catch (e) {
    set({ assets: [], status: { ok: false, text: failureText(e) } });
  }
}

export interface DraggedMedia {
  path: string;
  name: string;
  kind: string;
  duration?: number;
}

function clipOf(media: DraggedMedia, duration: number, start: number): TimelineClip {
  const clip: TimelineClip = { id: newId("clip"), label: media.name, kind: media.kind, start, duration, trimStart: 0 };
  if (media.kind === "audio") clip.audioPath = media.path;
  else clip.videoPath = media.path;
  return clip;
}

// The length a dropped file takes: a video's from its duration probe, a
// sound's from the media probe, a picture's the fixed one.
async function lengthOf(media: DraggedMedia): Promise<number> {
  if (media.duration !== undefined) return media.duration;
  if (media.kind === "image") return IMAGE_SECONDS;
  const known = lengths.get(media.path);
  if (known !== undefined) return known;
  const seconds = media.kind === "video"
    ? await invoke("probe_video_duration", { path: media.path })
    : (await invoke("probe_media", { path: media.path })).durationSec ?? 0;
  lengths.set(media.path, seconds);
  return seconds;
}

export async function addMedia(media: DraggedMedia, trackId?: string, start?: number): Promise<void> {
  if (!MEDIA_KINDS.includes(media.kind)) return;
  let seconds: number;
  try {
    seconds = await lengthOf(media);
  } catch (e) {
    set({ status: { ok: false, text: failureText(e) } });
    return;
  }
  const place = trackId !== undefined && start !== undefined
    ? { trackId, start }
    : placeFor(studioState().timeline, media.kind as ClipKind);
  if (!place) {
    set({ status: { ok: false, text: T.studioNoTrack } });
    return;
  }
  const before = studioState().timeline;
  edit((t) => addClip(t, place.trackId, clipOf(media, seconds, place.start)), T.studioEditAdd);
  if (studioState().timeline === before) set({ status: { ok: false, text: T.studioNoTrack } });
}

// For tests: a fresh page load.
export function resetStudio(): void {
  clearTimeout(autosaveTimer);
  studio.set(initial());
  started = null;
  saving = Promise.resolve();
  changes = 0;
  lengths.clear();
}

// The studio's session against a stand-in bridge: a session kept in the
// program's settings (never web storage) and read back by the next page
// load with its undo history, the remembered project reopened or forgotten,
// autosave and its failure text, and the question before a session is
// replaced by a project.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushKeptSettings, forgetKeptSettings } from "../bridge/keptSetting";
import { MockBridge, settle } from "../testing/mockBridge";
import { T } from "../text/texts";
import { addClip } from "./timeline";
import {
  AUTOSAVE_MS, edit, importMedia, KEY_HISTORY, KEY_PROJECT, KEY_TIMELINE, openProject, resetStudio, startStudio, studioState, undo,
} from "./session";

const clip = { id: "c1", label: "a.mp4", kind: "video", videoPath: "/m/a.mp4", start: 0, duration: 4 };

function program(settings: Record<string, string> = {}) {
  const files = new Map<string, unknown>();
  const bridge = new MockBridge()
    .on("get_setting", (a) => settings[a!.key as string] ?? null)
    .on("set_setting", (a) => {
      settings[a!.key as string] = a!.value as string;
      return null;
    })
    .on("get_workspace_path", () => "/ws")
    .on("workspace_scan_files", () => [])
    .on("studio_recent_projects", () => [...files.keys()].map((path) => ({ path, name: path, openedAt: 1 })))
    .on("studio_load_project", (a) => {
      const doc = files.get(a!.path as string);
      if (doc === undefined) throw `工程文件不存在: ${a!.path}`;
      return doc;
    })
    .on("studio_save_project", (a) => {
      files.set(a!.path as string, JSON.parse(JSON.stringify(a!.doc)));
      return a!.path;
    })
    .install();
  return { bridge, settings, files };
}

async function until(what: string, cond: () => boolean, ms = 3000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A new page load: nothing in memory, the same program behind it.
async function reload() {
  await flushKeptSettings();
  forgetKeptSettings();
  resetStudio();
  await startStudio();
}

beforeEach(async () => {
  forgetKeptSettings();
  resetStudio();
  localStorage.clear();
});
afterEach(() => vi.restoreAllMocks());

describe("the session", () => {
  it("is kept in the program's settings across page loads, with its undo history", async () => {
    const { settings } = program();
    await startStudio();
    edit((t) => addClip(t, "main", clip), T.studioEditAdd);
    edit((t) => addClip(t, "main", { ...clip, id: "c2", start: 4 }), T.studioEditAdd);
    await reload();
    expect(studioState().project).toBeNull();
    expect(studioState().timeline.tracks[0].clips.map((c) => c.id)).toEqual(["c1", "c2"]);
    expect(JSON.parse(settings[KEY_HISTORY])).toHaveLength(2);
    undo();
    expect(studioState().timeline.tracks[0].clips.map((c) => c.id)).toEqual(["c1"]);
    await reload();
    expect(studioState().timeline.tracks[0].clips.map((c) => c.id)).toEqual(["c1"]);
    expect(localStorage.length).toBe(0);
  });
});

describe("imported media", () => {
  it("are probed, kept across page loads, and a failed probe says so", async () => {
    const { bridge } = program();
    bridge
      .on("plugin:dialog|open", () => ["/m/a.mp4", "/m/gone.mp4", "/m/b.png"])
      .on("probe_media", (a) => {
        if (a!.path === "/m/gone.mp4") throw "文件不存在: /m/gone.mp4";
        const image = a!.path === "/m/b.png";
        return { path: a!.path, kind: image ? "image" : "video", durationSec: image ? 0 : 4.5, width: 64, height: 48,
                 fps: 25, hasAudio: !image, videoCodec: "h264", audioCodec: null, audioChannels: null };
      });
    await startStudio();
    await importMedia();
    expect(studioState().status).toEqual({ ok: false, text: `${T.studioImportFailed}文件不存在: /m/gone.mp4` });
    await reload();
    expect(studioState().media.map((m) => [m.name, m.kind, m.duration])).toEqual([["a.mp4", "video", 4.5], ["b.png", "image", 3]]);
    expect(bridge.callsOf("plugin:dialog|open")[0]).toMatchObject({ options: { title: T.studioImportTitle, multiple: true } });
  });
});

describe("the remembered project", () => {
  it("is reopened at start", async () => {
    const { files } = program({ [KEY_PROJECT]: "/p/ep1.vxlproj" });
    files.set("/p/ep1.vxlproj", { version: 2, tracks: [{ id: "main", kind: "video", label: "", clips: [clip] }] });
    await startStudio();
    expect(studioState()).toMatchObject({ project: "/p/ep1.vxlproj", dirty: false, status: null });
    expect(studioState().timeline.tracks[0].clips).toHaveLength(1);
    expect(studioState().recent.map((r) => r.path)).toEqual(["/p/ep1.vxlproj"]);
  });

  it("is forgotten with the command's text when it cannot be opened", async () => {
    const { settings } = program({ [KEY_PROJECT]: "/p/gone.vxlproj" });
    await startStudio();
    expect(studioState().project).toBeNull();
    expect(studioState().status).toEqual({ ok: false, text: `${T.studioReopenFailed}工程文件不存在: /p/gone.vxlproj` });
    await flushKeptSettings();
    expect(settings[KEY_PROJECT]).toBe("");
  });
});

describe("an open project", () => {
  it("is saved after each change, and a failed save says so", async () => {
    const { bridge, files } = program({ [KEY_PROJECT]: "/p/ep1.vxlproj" });
    files.set("/p/ep1.vxlproj", { version: 2, tracks: [] });
    await startStudio();
    edit((t) => ({ ...t, tracks: [{ id: "main", kind: "video", label: "", clips: [clip], muted: false, locked: false }] }), T.studioEditAdd);
    expect(studioState().dirty).toBe(true);
    expect(bridge.callsOf("studio_save_project")).toHaveLength(0);
    await until("autosave", () => !studioState().dirty, AUTOSAVE_MS + 1000);
    const doc = files.get("/p/ep1.vxlproj") as { version: number; tracks: { clips: unknown[] }[]; versions: unknown[] };
    expect(doc.version).toBe(2);
    expect(doc.tracks[0].clips).toEqual([clip]);
    expect(doc.versions).toHaveLength(1);

    bridge.on("studio_save_project", () => { throw "写入工程失败: disk full"; });
    edit((t) => addClip(t, "main", { ...clip, id: "c2", start: 5 }), T.studioEditAdd);
    await until("failure shown", () => studioState().status !== null, AUTOSAVE_MS + 1000);
    expect(studioState().status).toMatchObject({ ok: false, text: `${T.studioAutosaveFailed}写入工程失败: disk full` });
    expect(studioState().dirty).toBe(true);
  });
});

describe("opening a project over a session", () => {
  it("asks first while the session holds clips, and the session goes once it is opened", async () => {
    const { files, settings } = program();
    files.set("/p/ep1.vxlproj", { tracks: [], markers: [{ id: "m", time: 1, label: "" }] });
    await startStudio();
    edit((t) => addClip(t, "main", clip), T.studioEditAdd);
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await openProject("/p/ep1.vxlproj");
    expect(ask).toHaveBeenCalledWith(T.studioDiscardSession);
    expect(studioState().project).toBeNull();
    await openProject("/p/ep1.vxlproj");
    expect(studioState().project).toBe("/p/ep1.vxlproj");
    // A document without a version is version 1: its markers are not read.
    expect(studioState().timeline.markers).toEqual([]);
    await flushKeptSettings();
    expect(settings[KEY_TIMELINE]).toBe("");
    expect(settings[KEY_PROJECT]).toBe("/p/ep1.vxlproj");
    await settle();
  });
});

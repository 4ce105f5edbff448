// The export request built from a timeline and the kept settings: every
// setting with its default and "hwAccel", the tracks split into the lists
// the back end reads, the mute switches, and kept values that do not fit.
import { describe, expect, it } from "vitest";
import { emptyTimeline, type Timeline } from "../document";
import { addClip, addTrack, setTrack } from "../timeline";
import { DEFAULT_EXPORT, evenSide, exportRequest, readExportSet } from "./exportRequest";

const v = (id: string, start: number, duration = 2) => ({ id, label: id, kind: "video", videoPath: `/m/${id}.mp4`, start, duration });

function timeline(): Timeline {
  let t = emptyTimeline();
  t = addClip(t, "main", v("b", 2));
  t = addClip(t, "main", v("a", 0));
  t = addClip(t, "overlay", v("o", 1, 1));
  t = addClip(t, "bgm", { id: "m", label: "m", kind: "audio", audioPath: "/m/m.mp3", start: 0, duration: 5 });
  t = addClip(t, "subs", { id: "s", label: "s", kind: "text", text: "你好", start: 0.5, duration: 1 });
  return t;
}

describe("export request", () => {
  it("sends the main clips in order with their starts, the other lists and every default setting", () => {
    const r = exportRequest(timeline(), readExportSet(null), true, 1234);
    expect(r.taskId).toBe("render_1234");
    expect(r.clips.map((c) => c.id)).toEqual(["a", "b"]);
    expect(r.starts).toEqual([0, 2]);
    expect(r.total).toBe(5);
    expect([r.bgmClips, r.subsClips, r.overlayClips].map((l) => l.map((c) => c.id))).toEqual([["m"], ["s"], ["o"]]);
    expect([r.audioMuted, r.videoMuted]).toEqual([false, false]);
    expect(r.exportSet).toEqual({
      w: 1080, h: 1920, fps: 30, crf: 20, abitrate: "192k", asr: 48000, normalizeLoudness: true, coverTime: 0,
      hwAccel: true,
    });
  });

  it("carries the mute switches and sorts a mixed track's clips by their kind", () => {
    let t = addTrack(timeline(), "x");
    const extra = t.tracks[t.tracks.length - 1].id;
    t = addClip(t, extra, { id: "m2", label: "m2", kind: "audio", audioPath: "/m/2.mp3", start: 3, duration: 1 });
    t = setTrack(setTrack(t, "main", { muted: true }), "bgm", { muted: true });
    const r = exportRequest(t, DEFAULT_EXPORT, false);
    // The muted music track's clips stay out; the other sound track still plays.
    expect([r.videoMuted, r.audioMuted, r.exportSet.hwAccel]).toEqual([true, false, false]);
    expect(r.bgmClips.map((c) => c.id)).toEqual(["m2"]);
    expect(exportRequest(setTrack(t, extra, { muted: true }), DEFAULT_EXPORT, false).audioMuted).toBe(true);
  });

  it("sends an empty main list for a timeline without main clips", () => {
    const r = exportRequest(emptyTimeline(), DEFAULT_EXPORT, true);
    expect([r.clips, r.starts, r.total]).toEqual([[], [], 0]);
  });

  it.each([
    [1081, 1080], [63, 64], [9000, 7680], [7679, 7678], [Number.NaN, 1920],
  ])("takes side %s as %s", (given, side) => {
    expect(evenSide(given, 1920)).toBe(side);
  });

  it("reads kept settings, leaving out what is not one of the offered values", () => {
    expect(readExportSet("{broken")).toEqual(DEFAULT_EXPORT);
    expect(readExportSet(JSON.stringify({
      w: 721, h: 1280, fps: 25, crf: 18, abitrate: "320k", asr: 48000, normalizeLoudness: false, coverTime: -2,
    }))).toEqual({ ...DEFAULT_EXPORT, w: 720, h: 1280, fps: 25, normalizeLoudness: false });
  });
});

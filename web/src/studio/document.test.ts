// The project document: version rules when reading, member order and the cap
// of earlier states when writing, the save-as file name, the peaks rule, and
// the timeline edits that keep a clip's source offset.
import { describe, expect, it } from "vitest";
import { emptyTimeline, MAX_VERSIONS, pushVersion, readDocument, saveAsDefaultPath, writeDocument, type Timeline } from "./document";
import { type TimelineClip } from "../bridge/records";
import { hasWaveform } from "./media";
import { addClip, moveClip, snapShift, splitClip, trimClip } from "./timeline";
import { T } from "../text/texts";

const clip = (over: Partial<TimelineClip> = {}): TimelineClip =>
  ({ id: "c1", label: "a.mp4", kind: "video", videoPath: "/m/a.mp4", start: 2, duration: 4, trimStart: 1, ...over });
const track = { id: "v", kind: "video", label: "主轨", clips: [clip()], muted: false, locked: false };
const marker = { id: "m1", time: 1.5, label: "起" };

describe("reading a document", () => {
  const cases: [string, unknown, number][] = [
    ["no version", undefined, 0],
    ["a text version", "2", 0],
    ["version 1", 1, 0],
    ["version 2", 2, 1],
    ["a later version", 7, 1],
  ];
  it.each(cases)("%s: markers and versions only from version 2", (_, version, kept) => {
    const doc = {
      ...(version === undefined ? {} : { version }),
      tracks: [track],
      markers: [marker],
      versions: [{ id: "v1", at: 5, label: "x", tracks: [], markers: [] }],
    };
    const r = readDocument(doc);
    expect(r.timeline.tracks).toHaveLength(1);
    expect(r.timeline.tracks[0].clips[0]).toEqual(clip());
    expect(r.timeline.markers).toHaveLength(kept);
    expect(r.versions).toHaveLength(kept);
  });

  it("keeps clip fields it does not edit and repairs what it cannot use", () => {
    const extra = { kfPoints: [{ t: 0, x: 0.1 }], pip: { x: 0.5, y: 0.5, w: 0.3 }, speed: 1.5 };
    const r = readDocument({
      version: 2,
      tracks: [{ id: "o", kind: "sideways", clips: [{ ...clip(), ...extra }, "junk", { id: "c2", duration: "x" }] }, 3],
    });
    const [t] = r.timeline.tracks;
    expect(r.timeline.tracks).toHaveLength(1);
    expect(t).toMatchObject({ id: "o", kind: "auto", label: "", muted: false, locked: false });
    expect(t.clips[0]).toMatchObject(extra);
    expect(t.clips[1]).toMatchObject({ id: "c2", label: "", duration: 0 });
  });

  it.each([undefined, [], ["junk"]])("gives the default tracks for tracks %j", (tracks) => {
    expect(readDocument({ version: 2, tracks }).timeline.tracks.map((t) => t.kind)).toEqual(["video", "video", "audio", "text"]);
  });
});

describe("writing a document", () => {
  it("writes the members in their order and round-trips", () => {
    const tl: Timeline = { tracks: [track as Timeline["tracks"][0]], markers: [marker] };
    const versions = pushVersion([], emptyTimeline(), "添加片段", 10);
    const doc = writeDocument(tl, versions, 1234);
    expect(Object.keys(doc)).toEqual(["version", "tracks", "markers", "versions", "savedAt"]);
    expect(Object.keys(doc.tracks[0])).toEqual(["id", "kind", "label", "clips", "muted", "locked"]);
    expect(Object.keys(doc.versions[0])).toEqual(["id", "at", "label", "tracks", "markers"]);
    expect(doc).toMatchObject({ version: 2, savedAt: 1234 });
    const back = readDocument(JSON.parse(JSON.stringify(doc)));
    expect(back.timeline).toEqual(tl);
    expect(back.versions).toEqual(versions);
  });

  it("keeps at most 20 earlier states, the newest first", () => {
    let versions = pushVersion([], emptyTimeline(), "0");
    for (let i = 1; i < 25; i++) versions = pushVersion(versions, emptyTimeline(), String(i));
    expect(versions).toHaveLength(MAX_VERSIONS);
    expect(versions[0].label).toBe("24");
    expect(versions.at(-1)!.label).toBe("5");
    const many = Array.from({ length: 30 }, (_, i) => ({ id: `v${i}`, at: i, label: "", tracks: [], markers: [] }));
    expect(writeDocument(emptyTimeline(), many, 0).versions).toHaveLength(MAX_VERSIONS);
    expect(readDocument({ version: 2, versions: many }).versions).toHaveLength(MAX_VERSIONS);
  });
});

describe("the save-as file name", () => {
  const cases: [string | null, string | null, string][] = [
    ["/home/u/工作", null, `/home/u/工作/${T.studioUntitled}.vxlproj`],
    ["D:\\work", null, `D:\\work\\${T.studioUntitled}.vxlproj`],
    ["D:/work", "D:/work/old/ep1.vxlproj", "D:/work/ep1.vxlproj"],
    ["/w", "/p/a.b.vxlproj", "/w/a.b.vxlproj"],
    ["/w", "/p/.vxlproj", "/w/.vxlproj.vxlproj"],
    [null, "/p/第1集.vxlproj", "第1集.vxlproj"],
    ["", null, `${T.studioUntitled}.vxlproj`],
  ];
  it.each(cases)("workspace %j, open file %j", (ws, current, want) => {
    expect(saveAsDefaultPath(ws, current)).toBe(want);
  });
});

describe("waveform peaks", () => {
  const cases: [number[], boolean][] = [
    [[], false],
    [[0, 0, 0], false],
    [[0.002, 0.009, 0.0099], false],
    [[0, 0.01, 0], true],
    [[0.4, 1], true],
  ];
  it.each(cases)("%j draws: %s", (peaks, drawn) => expect(hasWaveform(peaks)).toBe(drawn));
});

describe("timeline edits", () => {
  const base = (): Timeline => addClip(emptyTimeline(), "main", clip());

  it("trims the head with the source offset, never before the source begins", () => {
    const t = trimClip(base(), "c1", "start", 3);
    expect(t.tracks[0].clips[0]).toMatchObject({ start: 3, duration: 3, trimStart: 2 });
    const back = trimClip(base(), "c1", "start", 0);
    expect(back.tracks[0].clips[0]).toMatchObject({ start: 1, duration: 5, trimStart: 0 });
    const end = trimClip(base(), "c1", "end", 20, 6);
    expect(end.tracks[0].clips[0]).toMatchObject({ start: 2, duration: 5 });
  });

  it("splits inside a clip only, the tail going on from the head's source time", () => {
    const t = splitClip(base(), "c1", 3.5);
    const [head, tail] = t.tracks[0].clips;
    expect(head).toMatchObject({ id: "c1", start: 2, duration: 1.5, trimStart: 1 });
    expect(tail).toMatchObject({ start: 3.5, duration: 2.5, trimStart: 2.5, videoPath: "/m/a.mp4" });
    expect(tail.id).not.toBe("c1");
    expect(splitClip(base(), "c1", 6)).toEqual(base());
  });

  it("moves only onto tracks that take the clip, and not off a locked one", () => {
    expect(moveClip(base(), "c1", "bgm", 0)).toEqual(base());
    expect(moveClip(base(), "c1", "overlay", 9).tracks[1].clips[0]).toMatchObject({ id: "c1", start: 9 });
    const locked = { ...base(), tracks: base().tracks.map((t) => ({ ...t, locked: t.id === "main" })) };
    expect(moveClip(locked, "c1", "overlay", 9)).toBe(locked);
  });

  it("snaps to the nearest other edge within the tolerance", () => {
    const t = addClip(base(), "overlay", clip({ id: "c2", start: 10, duration: 2 }));
    expect(snapShift(t, "c2", [6.1, 8.1], 0.2)).toBeCloseTo(-0.1);
    expect(snapShift(t, "c2", [6.5], 0.2)).toBe(0);
    expect(snapShift(t, "c1", [0.05], 0.2, [0])).toBeCloseTo(-0.05);
  });
});

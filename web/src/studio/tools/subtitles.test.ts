// SRT text read into cues (line ends, missing numbers, long cues, broken
// blocks), the transcript segments a subtitle can show, and where a
// detached sound goes.
import { describe, expect, it } from "vitest";
import { emptyTimeline } from "../document";
import { addDetachedSound, parseSrt, usableSegments } from "./subtitles";

describe("SRT reading", () => {
  it("reads cues with CR LF line ends, a missing number and a cue of several lines", () => {
    const srt = "\uFEFF1\r\n00:00:01,000 --> 00:00:02,500\r\n你好\r\n\r\n"
      + "00:00:03.2 --> 00:00:04,000\r\nno number\r\n\r\n"
      + "3\r\n01:02:03,004 --> 01:02:09,000\r\nline one\r\nline two\r\n  line three  \r\n";
    expect(parseSrt(srt)).toEqual([
      { start: 1, end: 2.5, text: "你好" },
      { start: 3.2, end: 4, text: "no number" },
      { start: 3723.004, end: 3729, text: "line one\nline two\nline three" },
    ]);
  });

  it("leaves out blocks without timing or text and cues that end before they start", () => {
    const srt = "1\nnot a timing line\nword\n\n2\n00:00:05,000 --> 00:00:04,000\nbackwards\n\n"
      + "3\n00:00:06,000 --> 00:00:07,000\n\n4\n00:00:08,000 --> 00:00:09,000\nkept\n"
      + "00:00:10,000 --> 00:00:11,000\nno blank line before\n";
    expect(parseSrt(srt).map((c) => c.text)).toEqual(["kept", "no blank line before"]);
  });

  it("keeps the segments with text that end after they start", () => {
    expect(usableSegments([
      { start: 0, end: 1.5, text: " 第一句 " },
      { start: 1.5, end: 2, text: "" },
      { start: 2, end: 2, text: "zero length" },
      { start: 3, end: 2.5, text: "backwards" },
      { start: 3, end: 4, text: "   " },
      { start: 4, end: 5, text: "最后" },
    ])).toEqual([{ start: 0, end: 1.5, text: "第一句" }, { start: 4, end: 5, text: "最后" }]);
  });
});

describe("detached sound", () => {
  const at = (start: number, duration: number) => ({ id: `c${start}`, label: "x", kind: "audio", audioPath: "/a.wav", start, duration });
  const video = { id: "v", label: "v", kind: "video", videoPath: "/v.mp4", start: 2, duration: 3 };
  // The tracks of the timeline before the detach: [music clips, second sound track's clips or null, locked].
  const cases: [string, [number, number][], [number, number][] | null, boolean, string][] = [
    ["an empty music track takes it", [], null, false, "bgm"],
    ["clips that only touch its edges leave the music track free", [[0, 2], [5, 1]], null, false, "bgm"],
    ["a clip under it sends it to the next free sound track", [[0, 2.5]], [[6, 1]], false, "second"],
    ["every sound track taken there: a new track", [[4, 3]], [[1, 2]], false, "new"],
    ["a locked free track is passed over", [], null, true, "new"],
  ];
  it.each(cases)("%s", (_, music, second, locked, want) => {
    let t = emptyTimeline();
    t = { ...t, tracks: t.tracks.map((tr) => (tr.id === "bgm" ? { ...tr, locked, clips: music.map(([s, d]) => at(s, d)) } : tr)) };
    if (second) t.tracks.push({ id: "second", kind: "audio", label: "音效", muted: false, locked: false, clips: second.map(([s, d]) => at(s, d)) });
    const before = t.tracks.length;
    const next = addDetachedSound(t, video, "/v_audio.wav", "v 的声音", "轨道 9");
    const placed = next.tracks.find((tr) => tr.clips.some((c) => c.audioPath === "/v_audio.wav"))!;
    expect(want === "new" ? [next.tracks.length - before, placed.label, placed.kind] : placed.id)
      .toEqual(want === "new" ? [1, "轨道 9", "audio"] : want);
    expect(placed.clips.find((c) => c.audioPath === "/v_audio.wav")).toMatchObject({ start: 2, duration: 3, trimStart: 0 });
  });
});

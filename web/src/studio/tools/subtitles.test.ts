// SRT text read into cues (line ends, missing numbers, long cues, broken
// blocks) and the transcript segments a subtitle can show.
import { describe, expect, it } from "vitest";
import { parseSrt, usableSegments } from "./subtitles";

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

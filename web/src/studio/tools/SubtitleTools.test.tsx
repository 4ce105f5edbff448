// The subtitle and sound tools against a stand-in bridge: SRT cues placed as
// subtitle clips at their times, subtitles from a video clip's speech (its
// sound taken out first, unusable segments dropped), a sound file from the
// dialog transcribed as it is, and a trimmed clip's sound detached.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { forgetKeptSettings } from "../../bridge/keptSetting";
import { MockBridge } from "../../testing/mockBridge";
import { flush, mount } from "../../testing/render";
import { emptyTimeline } from "../document";
import { edit, resetStudio, studioState } from "../session";
import { addClip } from "../timeline";
import { SubtitleTools } from "./SubtitleTools";

const clip = { id: "v", label: "v", kind: "video", videoPath: "/m/Talk.MOV", start: 2, duration: 3, trimStart: 1.5 };
const transcript = {
  text: "", language: "zh",
  segments: [
    { start: 1.5, end: 2.5, text: "一" }, { start: 2.5, end: 2.5, text: "空" }, { start: 3, end: 4, text: "" },
    { start: 3, end: 4, text: "二" },
  ],
};

const track = (id: string) => studioState().timeline.tracks.find((t) => t.id === id)!.clips;

async function press(selected: string | null, action: string) {
  edit(() => addClip(emptyTimeline(), "main", clip), "load");
  const m = await mount(<SubtitleTools timeline={studioState().timeline} selected={selected} />);
  await act(async () => m.container.querySelector<HTMLButtonElement>(`[data-action=${action}]`)!.click());
  await flush();
  return m;
}

afterEach(() => {
  resetStudio();
  forgetKeptSettings();
});

describe("subtitle and sound tools", () => {
  it("places the cues of an SRT file as subtitle clips at their times", async () => {
    const b = new MockBridge()
      .on("plugin:dialog|open", () => "/s/a.srt")
      .on("read_text_file", () => "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:02,500 --> 00:00:04,000\nB\n\n3\n00:00:05,000 --> 00:00:05,500\nC\n")
      .install();
    const m = await press(null, "import-srt");
    expect(b.callsOf("plugin:dialog|open")[0]).toMatchObject({
      options: { title: "导入 SRT 字幕", filters: [{ name: "字幕文件", extensions: ["srt"] }] },
    });
    expect(track("subs").map((c) => [c.text, c.start, c.duration])).toEqual([["A", 1, 1], ["B", 2.5, 1.5], ["C", 5, 0.5]]);
    expect(m.text("[data-field=tool-status]")).toBe("已添加 3 条字幕");
    await m.unmount();
  });

  it("makes subtitles from a video clip's speech after taking its sound out", async () => {
    const b = new MockBridge()
      .on("extract_audio", () => "/tmp/talk.wav")
      .on("transcribe_audio", () => transcript)
      .install();
    const m = await press("v", "ai-subtitles");
    expect(b.calls.map((c) => c.cmd).filter((c) => c === "extract_audio" || c === "transcribe_audio"))
      .toEqual(["extract_audio", "transcribe_audio"]);
    expect(b.callsOf("extract_audio")[0]).toEqual({ videoPath: "/m/Talk.MOV" });
    expect(b.callsOf("transcribe_audio")[0]).toEqual({ audioPath: "/tmp/talk.wav" });
    // Source times move to the clip's place: start 2, trimmed by 1.5.
    expect(track("subs").map((c) => [c.text, c.start])).toEqual([["一", 2], ["二", 3.5]]);
    await m.unmount();
  });

  it("asks for a file when no clip is selected and transcribes a sound file as it is", async () => {
    const b = new MockBridge()
      .on("plugin:dialog|open", () => "/m/voice.wav")
      .on("transcribe_audio", () => transcript)
      .install();
    const m = await press(null, "ai-subtitles");
    expect((b.callsOf("plugin:dialog|open")[0] as { options: { title: string } }).options.title).toBe("选择音频/视频生成字幕");
    expect(b.callsOf("extract_audio")).toEqual([]);
    expect(track("subs").map((c) => c.start)).toEqual([1.5, 3]);
    await m.unmount();
  });

  it("detaches a trimmed clip's sound as a sound clip of the trimmed length", async () => {
    const b = new MockBridge().on("extract_clip_audio", () => "/tmp/v_audio.wav").install();
    const m = await press("v", "detach-sound");
    expect(b.callsOf("extract_clip_audio")[0]).toEqual({ videoPath: "/m/Talk.MOV", start: 1.5, duration: 3 });
    expect(track("bgm")).toMatchObject([{ kind: "audio", audioPath: "/tmp/v_audio.wav", start: 2, duration: 3 }]);
    await m.unmount();
  });

  it("shows a failing transcription's text, its cause first", async () => {
    const model = "/d/models/transcribe/sherpa-onnx-paraformer-zh-small-2024-03-09";
    const cases: [string, string, string][] = [
      ["extract_audio", "ffmpeg 未找到", "ffmpeg 未找到"],
      ["transcribe_audio",
        `transcribe model not found: ${model}（请下载 paraformer-zh 到 models/transcribe；推荐大模型 sherpa-onnx-paraformer-zh-2023-09-14 更准）`,
        `找不到语音识别模型：请下载 paraformer-zh 到 models/transcribe；推荐大模型 sherpa-onnx-paraformer-zh-2023-09-14 更准。查找的位置：${model}`],
      ["transcribe_audio", "transcribe worker not found: /d/w/t（请先构建 worker/transcribe-worker）",
        "找不到语音识别程序：请先构建 worker/transcribe-worker。查找的位置：/d/w/t"],
      ["transcribe_audio", "punctuation model not found: /d/p.onnx（请下载 CT-Transformer 标点模型到 models/transcribe）",
        "找不到标点模型：请下载 CT-Transformer 标点模型到 models/transcribe。查找的位置：/d/p.onnx"],
      ["transcribe_audio", "Audio file not found: /tmp/talk.wav", "找不到要识别的文件：/tmp/talk.wav"],
      ["transcribe_audio", "Failed to run transcribe worker: Permission denied", "语音识别程序启动失败：Permission denied"],
      ["transcribe_audio", "Transcribe failed (exit=3): stderr=boom stdout=", "语音识别失败：Transcribe failed (exit=3): stderr=boom stdout="],
    ];
    for (const [cmd, thrown, shown] of cases) {
      new MockBridge().on("extract_audio", () => "/tmp/talk.wav").on(cmd, () => { throw thrown; }).install();
      const m = await press("v", "ai-subtitles");
      expect(m.text("[data-field=tool-status]")).toBe(shown);
      expect(track("subs")).toEqual([]);
      await m.unmount();
      resetStudio();
    }
  });
});

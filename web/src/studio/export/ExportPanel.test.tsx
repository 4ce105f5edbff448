// The export panel against a stand-in bridge: the hardware switch applied
// at each change, an export whose progress shows only its own task's texts
// in order and ends with the record's last text and the file, the button held while it runs, a
// failure's text unchanged, and the settings kept as a program setting.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { flushKeptSettings, forgetKeptSettings } from "../../bridge/keptSetting";
import { MockBridge } from "../../testing/mockBridge";
import { flush, mount } from "../../testing/render";
import { addClip } from "../timeline";
import { emptyTimeline } from "../document";
import { ExportPanel, KEY_EXPORT } from "./ExportPanel";

// The version is ffmpeg's whole first line; the panel names the version in it.
const status = { found: true, version: "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers", codec: "libx264", hardware: false, candidates: [], preferHardware: true };
const timeline = addClip(emptyTimeline(), "main", { id: "a", label: "a", kind: "video", videoPath: "/m/a.mp4", start: 0, duration: 2 });

function program(settings: Record<string, string> = {}) {
  let finish: (v: unknown) => void = () => {};
  let fail: (e: unknown) => void = () => {};
  const bridge = new MockBridge()
    .on("get_setting", (a) => settings[a!.key as string] ?? null)
    .on("set_setting", (a) => {
      settings[a!.key as string] = a!.value as string;
      return null;
    })
    .on("ffmpeg_status", () => status)
    .on("set_encoder_pref", () => null)
    .on("timeline_export", () => new Promise((res, rej) => {
      finish = res;
      fail = rej;
    }))
    .install();
  return { bridge, settings, finish: (v: unknown) => finish(v), fail: (e: unknown) => fail(e) };
}

const click = (m: { container: HTMLElement }, sel: string) =>
  act(async () => m.container.querySelector<HTMLElement>(sel)!.click());

afterEach(() => forgetKeptSettings());

describe("export panel", () => {
  it("applies the hardware switch and sends it with the export", async () => {
    const p = program();
    const m = await mount(<ExportPanel timeline={timeline} />);
    expect(m.text("[data-field=encoder]")).toBe("编码器：libx264 · 5.1.9-0+deb12u1");
    await click(m, "[data-field=hwAccel]");
    expect(p.bridge.callsOf("set_encoder_pref")).toEqual([{ hardware: false }]);
    await click(m, "[data-action=export]");
    const sent = p.bridge.callsOf("timeline_export")[0] as { exportSet: Record<string, unknown> };
    expect(sent.exportSet.hwAccel).toBe(false);
    await m.unmount();
  });

  it("shows its own task's progress texts in order, then the file", async () => {
    const p = program();
    const m = await mount(<ExportPanel timeline={timeline} />);
    await click(m, "[data-action=export]");
    const button = m.container.querySelector<HTMLButtonElement>("[data-action=export]")!;
    expect(button.disabled).toBe(true);
    const taskId = (p.bridge.callsOf("timeline_export")[0] as { taskId: string }).taskId;
    expect(taskId).toMatch(/^render_\d+$/);
    await act(async () => {
      p.bridge.deliver("editor://progress", { taskId, progress: 0.1, msg: "准备渲染 1 个片段" });
      p.bridge.deliver("editor://progress", { taskId: "render_other", progress: 0.5, msg: "拼接片段…" });
      p.bridge.deliver("editor://progress", { taskId, progress: 0.97, msg: "合成叠加画面 + 混音 BGM/配音 + 烧录字幕…" });
    });
    const log = () => [...m.container.querySelectorAll("[data-field=export-log] li")].map((e) => e.textContent);
    expect(log()).toEqual(["准备渲染 1 个片段", "合成叠加画面 + 混音 BGM/配音 + 烧录字幕…"]);
    // The final text is read from the task's record once the reply is in.
    p.bridge.on("timeline_export_status", (a) => ({ taskId: a!.taskId, state: "done", progress: 1, msg: "完成" }));
    p.finish({ path: "/out/render.mp4", width: 1080, height: 1920, fps: 30, durationSec: 2 });
    await flush();
    expect(log().at(-1)).toBe("完成");
    expect(m.text("[data-field=export-path]")).toBe("/out/render.mp4");
    expect(m.text("[data-field=export-info]")).toBe("1080×1920 · 30 帧/秒 · 2.0 秒");
    expect(button.disabled).toBe(false);
    await m.unmount();
  });

  it("shows a failure's text unchanged and frees the button", async () => {
    const p = program();
    const m = await mount(<ExportPanel timeline={emptyTimeline()} />);
    await click(m, "[data-action=export]");
    p.fail("时间线没有视频片段");
    await flush();
    expect(m.text("[data-field=export-error]")).toBe("时间线没有视频片段");
    expect(m.container.querySelector<HTMLButtonElement>("[data-action=export]")!.disabled).toBe(false);
    await m.unmount();
  });

  it("keeps a changed setting and reads it back on the next load", async () => {
    const p = program({ [KEY_EXPORT]: JSON.stringify({ crf: 26 }) });
    const m = await mount(<ExportPanel timeline={timeline} />);
    const crf = m.container.querySelector<HTMLSelectElement>("[data-field=crf]")!;
    expect(crf.value).toBe("26");
    await act(async () => {
      crf.value = "14";
      crf.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flushKeptSettings();
    expect(JSON.parse(p.settings[KEY_EXPORT]).crf).toBe(14);
    await m.unmount();
  });
});

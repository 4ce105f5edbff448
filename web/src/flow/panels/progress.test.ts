// The dock's reduction of download and install events: the line each phase
// shows, running until the closing event, and the seed from the back end's
// list of running downloads.
import { describe, expect, it } from "vitest";
import { T } from "../../text/texts";
import { type Activities, reduceModelEvent, reducePluginEvent, seedRunning } from "./progress";
import type { ModelDownloadProgress, PluginInstallProgress } from "../../bridge/panelRecords";

const model = (over: Partial<ModelDownloadProgress>): ModelDownloadProgress => ({
  model_id: "m", target: "m/a.bin", file_index: 1, file_count: 2, downloaded: 0, total: 0, phase: "start", ...over,
});
const plugin = (over: Partial<PluginInstallProgress>): PluginInstallProgress => ({
  plugin: "p", phase: "start", downloaded: 0, total: 0, ...over,
});

describe("download events", () => {
  it.each([
    [model({ phase: "start" }), true, "第 1/2 个文件 m/a.bin：0.0 MB"],
    [model({ phase: "progress", downloaded: 1048576, total: 2097152 }), true, "第 1/2 个文件 m/a.bin：1.0 / 2.0 MB"],
    [model({ phase: "verifying", file_index: 2, target: "m/b.bin" }), true, "第 2/2 个文件 m/b.bin：校验中"],
    [model({ phase: "file_done", file_index: 2, target: "m/b.bin" }), true, "第 2/2 个文件 m/b.bin：完成"],
    [model({ phase: "done", file_index: 0, target: "", message: "2 个文件下载完成" }), false, "2 个文件下载完成"],
    [model({ phase: "cancelled", file_index: 0, message: "下载已取消" }), false, "下载已取消"],
    [model({ phase: "error", file_index: 0, message: "校验失败" }), false, "校验失败"],
  ])("%o", (e, running, text) => {
    expect(reduceModelEvent({}, e).m).toEqual({ running, phase: e.phase, text });
  });

  it("keeps every model apart and leaves the old state untouched", () => {
    const before: Activities = { other: { running: true, phase: "progress", text: "x" } };
    const after = reduceModelEvent(before, model({ phase: "done", message: "所有文件已在位" }));
    expect(after.other).toBe(before.other);
    expect(before.m).toBeUndefined();
    expect(after.m.running).toBe(false);
  });

  it("seeds running downloads only where no event has spoken yet", () => {
    const closed = reduceModelEvent({}, model({ phase: "done", message: "2 个文件下载完成" }));
    const s = seedRunning(closed, ["m", "n"]);
    expect(s.m).toBe(closed.m);
    expect(s.n).toEqual({ running: true, phase: "start", text: T.modelRunning });
  });
});

describe("install events", () => {
  it.each([
    [plugin({ phase: "start" }), true, T.pluginPhaseStart],
    [plugin({ phase: "progress", downloaded: 524288, total: 1048576 }), true, "0.5 / 1.0 MB"],
    [plugin({ phase: "verifying" }), true, T.pluginPhaseVerifying],
    [plugin({ phase: "extracting" }), true, T.pluginPhaseExtracting],
    [plugin({ phase: "done", message: "安装完成" }), false, "安装完成"],
    [plugin({ phase: "cancelled", message: "安装已取消" }), false, "安装已取消"],
    [plugin({ phase: "error", message: "插件包校验失败：期望 sha256 aa，实际 bb" }), false, "插件包校验失败：期望 sha256 aa，实际 bb"],
  ])("%o", (e, running, text) => {
    expect(reducePluginEvent({}, e).p).toEqual({ running, phase: e.phase, text });
  });
});

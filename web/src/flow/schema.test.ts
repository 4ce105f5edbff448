// Parameter schemas as the editor reads them: fields in display order with
// their kinds, labels, bounds and choices; the params of a new node; device
// choices; picker filters; and the palette's category order.
import { describe, expect, it } from "vitest";
import { T } from "../text/texts";
import { nodeType, port } from "../testing/flowFixtures";
import {
  CATEGORY_ORDER, defaultParams, deviceChoices, displayValue, mediaFilter, paletteGroups, paramFields, parseNumber,
} from "./schema";

const SAMPLER = nodeType("latent:latent.sample", {
  title: "采样器",
  inputs: [port("model", "model", true), port("latent", "latent", true), port("conditioning", "conditioning", true)],
  params: {
    type: "object",
    properties: {
      model: { type: "string", title: "模型族", default: "flux", enum: ["flux", "sd15"], enumNames: ["FLUX", "SD1.5"], description: "后端模型族" },
      steps: { type: "integer", title: "步数", default: 28, minimum: 1, maximum: 200 },
      guidance: { type: "number", title: "引导", default: 4.0 },
      denoise: { type: "number", title: "重绘幅度", default: 1.0, minimum: 0, maximum: 1 },
      seed: { type: "integer", title: "种子" },
      tiled: { type: "boolean", title: "分块", default: false },
      image: { type: "string", title: "参考图", media: "image", description: "   " },
      mask: { type: "string", title: "蒙版", media: "image" },
      note: { type: "string" },
    },
  },
});

describe("parameter fields", () => {
  it("follows the schema's member order, kinds, labels, bounds and help texts", () => {
    const f = paramFields(SAMPLER);
    expect(f.map((x) => [x.name, x.kind, x.label])).toEqual([
      ["model", "enum", "模型族"],
      ["steps", "integer", "步数"],
      ["guidance", "number", "引导"],
      ["denoise", "number", "重绘幅度"],
      ["seed", "integer", "种子"],
      ["tiled", "boolean", "分块"],
      ["image", "media", "参考图"],
      // A parameter named mask is painted, not picked.
      ["mask", "mask", "蒙版"],
      // Without a title the name is the label.
      ["note", "string", "note"],
    ]);
    expect(f[0].options).toEqual([{ value: "flux", label: "FLUX" }, { value: "sd15", label: "SD1.5" }]);
    expect(f[0].description).toBe("后端模型族");
    expect(f[0].port).toBe("model");
    expect(f[1].port).toBeUndefined();
    expect([f[1].minimum, f[1].maximum]).toEqual([1, 200]);
    expect(f[6].media).toBe("image");
    expect(f[6].description).toBeUndefined();
    expect(displayValue(f[0], "sd15")).toBe("SD1.5");
    expect(displayValue(f[5], true)).toBe(T.flowYes);
  });

  it("makes an unwired text port a field of its own name, unless the schema has that parameter", () => {
    const speech = nodeType("tts:tts.synthesize", {
      inputs: [port("text", "text", true), port("ref_audio", "audio"), port("ref_text", "text")],
      params: { properties: { model: { type: "string" }, ref_text: { type: "string", title: "参考" } } },
    });
    const f = paramFields(speech);
    expect(f.map((x) => [x.name, x.kind, x.port, !!x.fromPort])).toEqual([
      ["text", "string", "text", true],
      ["model", "string", undefined, false],
      ["ref_text", "string", "ref_text", false],
    ]);
  });

  it("copes with schemas that are not objects or lack properties", () => {
    for (const params of [null, 5, [], { type: "object" }, { properties: [] }, { properties: { a: 3, b: null } }]) {
      expect(paramFields(nodeType("x:y", { params }))).toEqual([]);
    }
    // Enum names shorter than the enum fall back to the value.
    const f = paramFields(nodeType("x:y", { params: { properties: { n: { type: "integer", enum: [1, 2], enumNames: ["一"] } } } }));
    expect(f[0].options).toEqual([{ value: 1, label: "一" }, { value: 2, label: "2" }]);
  });

  it("fills a new node with every default and leaves the others absent", () => {
    const p = defaultParams(SAMPLER);
    expect(p).toEqual({ model: "flux", steps: 28, guidance: 4.0, denoise: 1.0, tiled: false });
    expect(Object.keys(p)).toEqual(["model", "steps", "guidance", "denoise", "tiled"]);
    expect("seed" in p).toBe(false);
    // Defaults are copies: editing one node does not change the next.
    const t = nodeType("x:y", { params: { properties: { o: { type: "string", default: "" } } } });
    expect(defaultParams(t)).toEqual({ o: "" });
  });

  it("reads number fields and refuses what the schema does not allow", () => {
    const [, steps, guidance, denoise] = paramFields(SAMPLER);
    const cases: [typeof steps, string, ReturnType<typeof parseNumber>][] = [
      [steps, "30", { value: 30 }],
      [steps, " ", { value: undefined }],
      [steps, "2.5", { error: "请输入整数" }],
      [steps, "abc", { error: "请输入数字" }],
      [steps, "-", { error: "请输入数字" }],
      [steps, "0", { error: "不能小于 1" }],
      [steps, "-5", { error: "不能小于 1" }],
      [steps, "999", { error: "不能大于 200" }],
      [steps, "200", { value: 200 }],
      [guidance, "-3.5", { value: -3.5 }],
      [denoise, "0.35", { value: 0.35 }],
      [denoise, "-1", { error: "不能小于 0" }],
      [denoise, "1e3", { error: "不能大于 1" }],
    ];
    for (const [f, text, want] of cases) expect([text, parseNumber(f, text)]).toEqual([text, want]);
  });
});

describe("devices and pickers", () => {
  it("offers the type's devices; the cloud only on plugin types", () => {
    expect(deviceChoices(nodeType("prompt:text.optimize", { devices: ["cpu"] }))).toEqual([{ value: "cpu", label: "CPU" }]);
    expect(deviceChoices(nodeType("latent:latent.sample")).map((d) => d.label)).toEqual(["CPU", "本地 GPU"]);
    expect(deviceChoices(nodeType("acme:upscale")).map((d) => d.label)).toEqual(["CPU", "本地 GPU", "云端"]);
    expect(deviceChoices(nodeType("acme:cpu", { devices: ["cpu"] })).map((d) => d.value)).toEqual(["cpu", "cloud"]);
  });

  it("gives each media kind its file filter", () => {
    expect(mediaFilter("image")).toEqual({ name: "图片", extensions: ["png", "jpg", "jpeg", "webp", "bmp", "gif"] });
    expect(mediaFilter("audio")).toEqual({ name: "音频", extensions: ["wav", "mp3", "flac", "m4a", "aac", "ogg"] });
    expect(mediaFilter("video")).toEqual({ name: "视频", extensions: ["mp4", "mov", "mkv", "webm", "avi"] });
    expect(mediaFilter("model")).toEqual({ name: "所有文件", extensions: ["*"] });
    expect(mediaFilter(undefined)).toEqual({ name: "所有文件", extensions: ["*"] });
  });
});

describe("palette", () => {
  it("groups by the fixed category order, plugin categories after, listing order within", () => {
    const types = [
      nodeType("core:preview", { category: "输出" }),
      nodeType("acme:a", { category: "插件" }),
      nodeType("prompt:a", { category: "文本" }),
      nodeType("latent:b", { category: "进阶算子" }),
      nodeType("prompt:b", { category: "文本" }),
      nodeType("zeta:a", { category: "特效" }),
      nodeType("acme:b", { category: "插件" }),
    ];
    const g = paletteGroups(types);
    expect(g.map((x) => x.category)).toEqual(["文本", "进阶算子", "输出", "插件", "特效"]);
    expect(g[0].types.map((t) => t.key)).toEqual(["prompt:a", "prompt:b"]);
    expect(g[3].types.map((t) => t.key)).toEqual(["acme:a", "acme:b"]);
    expect(CATEGORY_ORDER).toHaveLength(10);
  });
});

// Small node types for the flow editor's unit tests, shaped like rows of the
// node-type listing.
import type { NodeType, Port, PortType } from "../bridge/flowRecords";

export const port = (name: string, type: PortType, required = false, label = name): Port => ({ name, label, type, required });

export function nodeType(key: string, over: Partial<NodeType> = {}): NodeType {
  const [worker, capability] = key.split(":");
  return {
    key, worker, capability, title: key, category: "进阶算子", tier: "advanced", description: "",
    device: "gpu", devices: ["cpu", "gpu"], mode: "session", inputs: [], outputs: [],
    params: { type: "object", properties: {} }, cacheable: true, is_output: false, requires: [], expandable: false,
    ...over,
  };
}

// The speech card and its CosyVoice3 chain, as far as expansion needs them.
export const TTS = nodeType("tts:tts.synthesize", {
  title: "语音合成", category: "音频", expandable: true,
  inputs: [port("text", "text", true, "文本"), port("ref_audio", "audio", false, "参考音频"), port("ref_text", "text", false, "参考文本")],
  outputs: [port("audio", "audio", true, "音频")],
  params: {
    type: "object",
    properties: {
      text: { type: "string", title: "文本（未接线时使用）", default: "" },
      model: { type: "string", title: "引擎", default: "cosyvoice3", enum: ["cosyvoice3", "indextts"], enumNames: ["CosyVoice3", "IndexTTS"] },
      voice: { type: "string", title: "训练音色" },
    },
  },
});
export const CV_REF = nodeType("cosyvoice3:cv.ref_feat", {
  inputs: [port("audio", "audio", true)], outputs: [port("ref", "json", true)],
});
export const CV_TOK = nodeType("cosyvoice3:cv.token_gen", {
  inputs: [port("text", "text", true), port("ref", "json", true)], outputs: [port("tokens", "json", true)],
  params: { type: "object", properties: { prompt_text: { type: "string", title: "参考文本", default: "" }, seed: { type: "integer", title: "种子", default: 42 } } },
});
export const CV_VOC = nodeType("cosyvoice3:cv.vocode", {
  inputs: [port("ref", "json", true), port("tokens", "json", true)], outputs: [port("audio", "audio", true)],
});
export const LOAD_AUDIO = nodeType("core:audio", {
  title: "加载音频", category: "输入", outputs: [port("audio", "audio", true, "音频")],
  params: { type: "object", properties: { path: { type: "string", title: "文件", media: "audio" } } },
});
export const PREVIEW = nodeType("core:preview", {
  title: "预览", category: "输出", is_output: true, inputs: [port("media", "any", true, "媒体")],
});
export const PROMPT = nodeType("prompt:text.optimize", {
  title: "提示词优化 · 视频", category: "文本", device: "cpu", devices: ["cpu"],
  inputs: [port("text", "text", true, "文本")], outputs: [port("text", "text", true, "文本")],
});

export const SPEECH_SPEC = {
  nodes: [
    { suffix: "ref", node_type: "cosyvoice3:cv.ref_feat", params: {} },
    { suffix: "tok", node_type: "cosyvoice3:cv.token_gen", params: { prompt_text: "你好" } },
    { suffix: "voc", node_type: "cosyvoice3:cv.vocode", params: {} },
  ],
  edges: [
    { from: "ref", from_port: "ref", to: "tok", to_port: "ref" },
    { from: "ref", from_port: "ref", to: "voc", to_port: "ref" },
    { from: "tok", from_port: "tokens", to: "voc", to_port: "tokens" },
  ],
  inputs: [
    { port: "text", suffix: "tok", node_port: "text" },
    { port: "ref_audio", suffix: "ref", node_port: "audio" },
  ],
  outputs: [{ port: "audio", suffix: "voc", node_port: "audio" }],
};

export const TYPES = [PROMPT, TTS, CV_REF, CV_TOK, CV_VOC, LOAD_AUDIO, PREVIEW];

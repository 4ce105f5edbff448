// The texts of the speech and transcription nodes.
#pragma once

#include <string_view>

namespace vx::app::flow::audio_ops::msg {

// Speech card
inline constexpr std::string_view kVoiceMissing = "训练音色「{}」不存在（{} 里没有训练产物）";  // voice, folder
// Also the answer when onnx_25 is a symbolic link. The placeholder takes the voice folder, not the
// onnx_25 path.
inline constexpr std::string_view kNoOnnx = "IndexTTS 训练音色目录 {} 缺少 onnx_25/ 权重";    // folder
// For an error while opening or walking the folder; a folder that was read but holds no match gets
// kNoReference.
inline constexpr std::string_view kVoiceDirUnreadable = "读音色目录失败: {}";                  // error
inline constexpr std::string_view kNoReference = "IndexTTS 训练音色 {} 找不到 reference.* 参考音频";  // folder
// Raised on the trained CosyVoice3 road, for text that is absent, not a string or only white
// space.
inline constexpr std::string_view kNoText = "「语音合成」缺少文本";
inline constexpr std::string_view kLoadingPlugin = "加载语音插件（训练音色）";
inline constexpr std::string_view kPluginLoadFailed = "加载语音插件失败: {}";  // kernel text
inline constexpr std::string_view kPluginMissing = "语音插件未注册（plugin-tts）";
inline constexpr std::string_view kPluginWrongKind = "plugin-tts 不是语音插件";
inline constexpr std::string_view kInferring = "训练音色推理中（CosyVoice3 flow decoder）";
inline constexpr std::string_view kSynthFailed = "训练音色合成失败: {}";  // engine text
inline constexpr std::string_view kCopyFailed = "复制合成音频失败: {}";   // error
// The reply had no usable text under "path" or "audio".
inline constexpr std::string_view kNoAudioPath = "tts worker 返回里没有音频路径";

// Speech steps
inline constexpr std::string_view kBadStepName = "语音算子名无效：{}";  // capability
inline constexpr std::string_view kUnknownBackend = "未知的语音后端：{}";  // prefix
inline constexpr std::string_view kUnknownStep = "未知的语音算子：{}";  // capability
// The port is the key looked for in the reply, such as "codes" for it.token_gen.
inline constexpr std::string_view kStepNoOutput = "{} 算子 {} 没有返回 `{}`";  // worker, capability, port

// Transcription
inline constexpr std::string_view kStartFailed = "运行 transcribe worker 失败: {}（{}）";  // error, program
// For a non-zero exit of the whole transcription; the steps use kAsrFailed.
inline constexpr std::string_view kFailed = "转写失败: {}";                          // stderr
// For an answer with status "error" whose message is absent or not a string.
inline constexpr std::string_view kFailedBare = "转写失败";
inline constexpr std::string_view kBadAnswer = "解析转写结果失败: {}";                // parser text
inline constexpr std::string_view kBadAsrName = "转写算子名无效：{}";                 // capability
inline constexpr std::string_view kUnknownAsr = "未知的转写算子：{}";                 // capability
inline constexpr std::string_view kAsrFailed = "转写算子 {} 失败: {}";               // capability, stderr
// The error goes in first and the path second, so keep that order when rewording.
inline constexpr std::string_view kTranscriptUnreadable = "读取转写产物失败: {}（{}）";  // error, path
inline constexpr std::string_view kBadTranscript = "解析转写产物失败: {}";            // parser text
// Filled with the cap shifted down by 20 bits, so a cap of 16u << 20 reads as 16.
inline constexpr std::string_view kStdoutTooLong = "transcribe worker 的输出超过 {} MiB，已结束该进程";  // MiB
inline constexpr std::string_view kCancelled = "transcribe 已取消";

}  // namespace vx::app::flow::audio_ops::msg

// The texts the CosyVoice3 worker answers with.
#pragma once

#include <string_view>

namespace vx::cosyvoice3_worker::msg {

// Reply texts kept as compile-time string views. A {} marks a slot filled in order when the text
// is formatted, so changing the number or order of slots means changing the call that fills them.
// The worker test searches error replies for pieces of these texts, such as 加载语音模型失败, so rewording
// one can fail it.
inline constexpr std::string_view kNotInitialised = "语音模型尚未加载：会话须先发送 init";
inline constexpr std::string_view kLoadFailed = "加载语音模型失败: {}";
inline constexpr std::string_view kBlankText = "合成文本为空";
inline constexpr std::string_view kSynthesisFailed = "语音合成失败: {}";
inline constexpr std::string_view kMoveFailed = "保存合成音频失败: {}: {}";
inline constexpr std::string_view kCreateDir = "创建目录失败: {}: {}";
inline constexpr std::string_view kReferenceFailed = "提取参考音色失败: {}";
inline constexpr std::string_view kTokenFailed = "生成语音 token 失败: {}";
inline constexpr std::string_view kVocodeFailed = "声码合成失败: {}";
inline constexpr std::string_view kNoSpeechTokens = "没有生成任何语音 token";
inline constexpr std::string_view kRefMismatch = "参考音色文件不一致: {}";
inline constexpr std::string_view kPiecesMismatch = "语音 token 分段与 token 数不符: {}";

inline constexpr std::string_view kReady = "CosyVoice3 模型已加载: {}";
inline constexpr std::string_view kSynthesised = "合成完成: {}（{} ms）";

}  // namespace vx::cosyvoice3_worker::msg

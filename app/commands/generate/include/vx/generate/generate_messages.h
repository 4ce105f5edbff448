// The texts of the image generation tasks, as the task record and the
// command's failure show them, and those of the kernel plugin commands.
#pragma once

#include <string_view>

namespace vx::app::generate::msg {

inline constexpr std::string_view kEmptyPrompt = "提示词不能为空";
inline constexpr std::string_view kFluxMissing = "未找到 flux worker: {}（请先构建 worker/flux-worker）";  // path
inline constexpr std::string_view kWorkerInternal = "worker 内部错误";
inline constexpr std::string_view kNoResult = "worker 未返回有效结果，详情见 {}";  // stderr.log
inline constexpr std::string_view kGenerated = "生成完成";

inline constexpr std::string_view kPluginLoadFailed = "加载插件 {} 失败: {}";  // id, kernel error
inline constexpr std::string_view kTtsNotLoaded = "TTS plugin not loaded";
inline constexpr std::string_view kTtsWrongType = "TTS plugin has wrong type";
inline constexpr std::string_view kImageNotLoaded = "Image plugin not loaded";
inline constexpr std::string_view kImageWrongType = "Image plugin has wrong type";
inline constexpr std::string_view kTtsFailed = "TTS synthesis failed: {}";
inline constexpr std::string_view kTtsStreamFailed = "Streaming TTS failed: {}";
inline constexpr std::string_view kImageFailed = "Image generation failed: {}";

}  // namespace vx::app::generate::msg

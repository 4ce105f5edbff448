// The texts of the training node router.
#pragma once

#include <string_view>

namespace vx::app::flow::train_ops::msg {

inline constexpr std::string_view kUnknownTrainingNode = "未知的训练节点：{}";  // key

}  // namespace vx::app::flow::train_ops::msg

namespace vx::app::flow::train_ops::msg {

inline constexpr std::string_view kExtracting = "抽帧中（ffmpeg）";
inline constexpr std::string_view kExtracted = "已抽 {} 帧 → {}";  // frames, folder
inline constexpr std::string_view kSplitting = "转写并切分中（转写 worker + ffmpeg）";
inline constexpr std::string_view kSplit = "已切 {} 段 → {}";  // clips, folder
inline constexpr std::string_view kSavingVoice = "写入音色库…";

}  // namespace vx::app::flow::train_ops::msg

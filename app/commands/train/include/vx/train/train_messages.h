// The user texts of the training helpers and the trained-voice commands.
#pragma once

#include <string_view>

namespace vx::app::train::msg {

inline constexpr std::string_view kEmptyVoiceName = "音色名称不能为空";
inline constexpr std::string_view kDatasetMissing = "数据集目录不存在: {}";
inline constexpr std::string_view kFlowDecoderExists = "音色「{}」已存在训练产物（如需重训请先删除）";
inline constexpr std::string_view kVoiceBusy = "音色「{}」正在训练中";
inline constexpr std::string_view kReferenceVoice = "音色「{}」是参考音色，不能覆盖";
inline constexpr std::string_view kListLibraryFailed = "读取音色库失败: {}";
inline constexpr std::string_view kTrainedVoiceMissing = "训练音色不存在: {}";
inline constexpr std::string_view kDeleteFailed = "删除失败: {}";

}  // namespace vx::app::train::msg

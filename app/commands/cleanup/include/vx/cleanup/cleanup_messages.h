// The log lines of the output clean-up and the asset path repair. They go to
// the application log only; tests pin them through these names.
#pragma once

#include <string_view>

namespace vx::app::cleanup::msg {

inline constexpr std::string_view kLogTarget = "vexlume::cleanup";

// The walk of the output folder
inline constexpr std::string_view kRemovedWorkDir = "[cleanup] removed work dir: {}";
inline constexpr std::string_view kRemovedDebugFile = "[cleanup] removed debug file: {}";
inline constexpr std::string_view kRemovedStaleFile = "[cleanup] removed stale file: {}";
inline constexpr std::string_view kStartupSummary = "[cleanup] startup cleanup: {} dirs, {} files, {:.1f} MB freed";

// The repair of stored asset paths
inline constexpr std::string_view kAgentReadFailed = "[purge] 读取 agent_assets 失败: {}";
inline constexpr std::string_view kAssetsReadFailed = "[purge] 读取 assets 失败: {}";
inline constexpr std::string_view kAgentRowRemoved = "[purge] 删除失效 agent_assets 记录: {}";
inline constexpr std::string_view kAgentRowRepaired = "[purge] 修复 agent_assets 路径: {} -> {}";
inline constexpr std::string_view kAssetRowRemoved = "[purge] 删除失效 assets 记录: {}";
inline constexpr std::string_view kAssetRowRepaired = "[purge] 修复 assets 路径: {} -> {}";
inline constexpr std::string_view kPurgeDone = "[purge] done: {} repaired, {} removed";

}  // namespace vx::app::cleanup::msg

// Texts of the run queue, in the order a submitter meets them.
#pragma once

#include <string_view>

namespace vx::app::msg {

// Lane word, lane limit. "另有 1 条正在跑" is fixed text, current run or not.
inline constexpr const char* kLaneFull = "{}待跑队列已满（上限 {} 条，另有 1 条正在跑）。等前面跑完再提交。";
inline constexpr std::string_view kManualLaneWord = "运行";
inline constexpr std::string_view kMcpLaneWord = "MCP ";

// The event that carries every queue snapshot.
inline constexpr std::string_view kQueueEvent = "flow://queue";

}  // namespace vx::app::msg

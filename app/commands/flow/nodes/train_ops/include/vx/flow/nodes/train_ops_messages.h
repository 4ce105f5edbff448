// The texts of the training node router.
#pragma once

#include <string_view>

namespace vx::app::flow::train_ops::msg {

inline constexpr std::string_view kUnknownTrainingNode = "未知的训练节点：{}";  // key

}  // namespace vx::app::flow::train_ops::msg

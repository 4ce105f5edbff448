// The training node router: every node whose worker is "train" or "voice"
// comes here first and is told apart by its whole key. The six operations
// behind it are reached by name through node dispatch's registry.
#pragma once

#include "vx/flow/workers/run_context.h"

#include <optional>
#include <string_view>

namespace vx::app::flow::train_ops {

// The operation name of a training-family key (compared exactly); none for
// any other key.
std::optional<std::string_view> training_operation(std::string_view key);

// train_op: runs the key's operation, its result unchanged; another key fails
// with "未知的训练节点：{key}".
exec::NodeOutcome train_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx);

// Registers train_op with node dispatch.
void register_train_operations();

}  // namespace vx::app::flow::train_ops

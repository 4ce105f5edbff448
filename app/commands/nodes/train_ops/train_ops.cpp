// The training router's table (whole keys, compared exactly) and its one
// operation; the six operations behind it are registered with it.
#include "vx/flow/nodes/train_ops.h"

#include "vx/flow/nodes/train_nodes.h"
#include "vx/flow/nodes/train_ops_messages.h"
#include "vx/flow/workers/node_dispatch.h"

#include <fmt/format.h>

namespace vx::app::flow::train_ops {

namespace {

// Maps a training node's whole key to an operation name and runs that operation through node
// dispatch. train_op looks the key up with training_operation, fails on an unknown one, and
// otherwise hands its arguments on untouched. Registration has to cover both the router and the
// operations it names.
struct Route {
    std::string_view key;
    std::string_view operation;
};
// The keys are distinct, so row order does not matter. A new row also needs its operation
// registered in register_training_nodes.
constexpr Route kRoutes[] = {
    {"train:lora.train", op::kLoraTrain},         {"train:voice.train", op::kVoiceTrain},
    {"voice:library.save", op::kVoiceLibrarySave}, {"train:dataset.voice", op::kDatasetVoice},
    {"train:dataset.frames", op::kDatasetFrames}, {"train:indextts.train", op::kIndexttsTrain},
};

}  // namespace

std::optional<std::string_view> training_operation(std::string_view key) {
    for (const auto& r : kRoutes)
        if (r.key == key) return r.operation;
    return std::nullopt;
}

exec::NodeOutcome train_op(RunContext& run, const records::NodeType& type, const vx::Json& args,
                           const exec::NodeContext& ctx) {
    auto operation = training_operation(type.key);
    if (!operation) return std::unexpected(fmt::format(msg::kUnknownTrainingNode, type.key));
    return call_node_operation(*operation, run, type, args, ctx);
}

void register_train_operations() {
    register_node_operation(std::string(op::kTrain), train_op);
    register_training_nodes();
}

}  // namespace vx::app::flow::train_ops

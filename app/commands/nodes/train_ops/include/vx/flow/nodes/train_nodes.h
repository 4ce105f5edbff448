// The six operations behind the training router: LoRA, voice and IndexTTS
// training, the frame and voice datasets, and saving a voice to the library.
// Each runs the routine its command runs, with the node's reporter.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/records/train_progress.h"

#include <mutex>
#include <vector>

namespace vx::app::flow::train_ops {

// A training's reporter inside a flow run: progress becomes the node's
// log, trainer pids join the run's pid set (so a cancel kills them) until
// the reporter goes, and the node's cancel and stop are its cancel.
class NodeTrainReporter final : public records::TrainReporter {
public:
    NodeTrainReporter(RunContext& run, const exec::NodeContext& ctx) : run_(run), ctx_(ctx) {}
    void on_progress(const records::TrainProgress& update) override { ctx_.report(update.text, update.progress); }
    void on_trainer_started(uint32_t pid) override;
    bool is_cancelled() override { return ctx_.cancelled(); }

private:
    RunContext& run_;
    const exec::NodeContext& ctx_;
    std::mutex mu_;
    std::vector<WorkerPidGuard> guards_;
};

// Registers the six operations with node dispatch.
void register_training_nodes();

}  // namespace vx::app::flow::train_ops

// Applying LoRA training progress updates to the training task table.
#include "vx/records/train_progress.h"

#include <algorithm>
#include <cmath>

namespace vx::records {

namespace {
// 0..1; a NaN (which no caller means) reads as 0 rather than reaching the UI.
float bounded_progress(float p) { return std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f); }
}  // namespace

void LoraTrainProgress::on_progress(const TrainProgress& update) {
    if (!tasks_) return;
    std::lock_guard lock(tasks_->mutex);
    auto it = tasks_->tasks.find(task_id_);
    if (it == tasks_->tasks.end()) return;
    WorkerTask& task = it->second;
    task.phase = update.counts ? std::string(kTrainingPhase) : std::string(update.text);
    if (update.progress) task.progress = bounded_progress(*update.progress);
    if (update.counts) {
        task.step = update.counts->first;
        task.steps = update.counts->second;
    }
    if (update.loss) task.loss = *update.loss;
}

LoraTrainProgress apply_lora_train_progress(std::string task_id,
                                            std::shared_ptr<TrainState> tasks) {
    return LoraTrainProgress(std::move(task_id), std::move(tasks));
}

}  // namespace vx::records

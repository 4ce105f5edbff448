// Applying training progress updates to the LoRA and voice task tables; the
// task records' readers and writers.
#include "vx/records/train_progress.h"

#include <algorithm>
#include <cmath>

namespace vx::records {

namespace {
// 0..1; a NaN (which no caller means) reads as 0 rather than reaching the UI.
float bounded_progress(float p) { return std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f); }

template <class Table>
void apply_update(Table& tasks, const std::string& task_id, const TrainProgress& update) {
    std::lock_guard lock(tasks.mutex);
    auto it = tasks.tasks.find(task_id);
    if (it == tasks.tasks.end()) return;
    auto& task = it->second;
    task.phase = update.counts ? std::string(kTrainingPhase) : std::string(update.text);
    if (update.progress) task.progress = bounded_progress(*update.progress);
    if (update.counts) {
        task.step = update.counts->first;
        task.steps = update.counts->second;
    }
    if (update.loss) task.loss = *update.loss;
}
}  // namespace

void LoraTrainProgress::on_progress(const TrainProgress& update) {
    if (tasks_) apply_update(*tasks_, task_id_, update);
}

void apply_voice_train_update(VoiceTrainState& tasks, const std::string& task_id, const TrainProgress& update) {
    apply_update(tasks, task_id, update);
}

LoraTrainProgress apply_lora_train_progress(std::string task_id,
                                            std::shared_ptr<TrainState> tasks) {
    return LoraTrainProgress(std::move(task_id), std::move(tasks));
}

VX_RECORD_INSTANTIATE(LoraTrainTask)
VX_RECORD_INSTANTIATE(VoiceTrainTask)

}  // namespace vx::records

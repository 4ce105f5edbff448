// Progress of a LoRA training: the update record the training task makes
// from the trainer's output lines, the reporter interface it reports to, and
// the reporter that writes each update into the task's row of the training
// task table. Recognising the trainer's lines is the training module's job.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vx::records {

// One progress update. A step update carries progress, loss and counts (its
// text is not shown); a phase update carries only the phase text.
struct TrainProgress {
    std::optional<float> progress;  // share done, meant to lie in 0..1
    std::optional<float> loss;
    std::string_view text;  // lent for the duration of the call
    std::optional<std::pair<uint32_t, uint32_t>> counts;  // step, steps
};

// How a training task reports. Only on_progress must be given.
class TrainReporter {
public:
    virtual ~TrainReporter() = default;
    // A line of the trainer's output was recognised.
    virtual void on_progress(const TrainProgress& update) = 0;
    // The trainer process has been started.
    virtual void on_trainer_started(uint32_t pid) { (void)pid; }
    // Whether the training is to stop; asked before each output line and
    // after the trainer has exited.
    virtual bool is_cancelled() { return false; }
};

// One LoRA training task as the front end polls it.
struct WorkerTask {
    std::string taskId;
    std::string status;
    std::string phase;
    float progress = 0;
    std::optional<float> loss;
    uint32_t step = 0;
    uint32_t steps = 0;
    std::string outPath;
    std::optional<std::string> error;
    bool operator==(const WorkerTask&) const = default;
};

// The training task table: task id to task, behind one lock. Shared between
// the training commands and the reporters of running tasks.
struct TrainState {
    std::mutex mutex;
    std::map<std::string, WorkerTask> tasks;
};

// The phase a step update shows.
inline constexpr std::string_view kTrainingPhase = "训练中";

// The reporter of one task: writes phase, progress (bounded to 0..1), step,
// steps and loss of the task `task_id` in the table, under its lock, and
// drops updates for a task the table does not hold. Never cancels.
class LoraTrainProgress final : public TrainReporter {
public:
    LoraTrainProgress(std::string task_id, std::shared_ptr<TrainState> tasks)
        : task_id_(std::move(task_id)), tasks_(std::move(tasks)) {}
    void on_progress(const TrainProgress& update) override;

private:
    std::string task_id_;
    std::shared_ptr<TrainState> tasks_;
};

// The reporter that the LoRA start command hands to its training task.
LoraTrainProgress apply_lora_train_progress(std::string task_id,
                                            std::shared_ptr<TrainState> tasks);

}  // namespace vx::records

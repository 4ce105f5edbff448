// Progress of a LoRA or voice training: the update record the training task
// makes from the trainer's output lines, the reporter interface it reports
// to, the two task records with their JSON form, and the reporters that write
// each update into the task's row of its table. Recognising the trainer's
// lines is the training module's job.
#pragma once

#include "vx/record.h"
#include "vx/records/record_name.h"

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

// One training task as the front end polls it; `outPath` is what the
// training makes, written under the key `OutKey`.
template <vx::RecordName Name, vx::RecordName OutKey>
struct TrainTaskRecord {
    std::string taskId;
    std::string status;
    std::string phase;
    float progress = 0;
    std::optional<float> loss;
    uint32_t step = 0;
    uint32_t steps = 0;
    std::string outPath;
    std::optional<std::string> error;
    bool operator==(const TrainTaskRecord&) const = default;
};
template <vx::RecordName Name, vx::RecordName OutKey>
constexpr bool json_is_record(const TrainTaskRecord<Name, OutKey>*) { return true; }
template <vx::RecordName Name, vx::RecordName OutKey>
const auto& json_record(const TrainTaskRecord<Name, OutKey>*) {
    using T = TrainTaskRecord<Name, OutKey>;
    static const auto table = vx::record<T>(Name.view(),
        vx::field("taskId", &T::taskId),
        vx::field("status", &T::status),
        vx::field("phase", &T::phase),
        vx::field("progress", &T::progress),
        vx::field("loss", &T::loss),
        vx::field("step", &T::step),
        vx::field("steps", &T::steps),
        vx::field(OutKey.view(), &T::outPath),
        vx::field("error", &T::error));
    return table;
}

// A LoRA training task: the adapter file it writes.
using LoraTrainTask = TrainTaskRecord<"LoraTrainTask", "outPath">;
VX_RECORD_EXTERN(LoraTrainTask)
// A voice (flow-decoder) training task: the voice folder it writes.
using VoiceTrainTask = TrainTaskRecord<"VoiceTrainTask", "outDir">;
VX_RECORD_EXTERN(VoiceTrainTask)

// The training task table: task id to task, behind one lock. Shared between
// the training commands and the reporters of running tasks; made shared, so
// a running task keeps the table it writes to.
struct TrainState : std::enable_shared_from_this<TrainState> {
    static constexpr std::string_view kStateName = "TrainState";
    std::mutex mutex;
    std::map<std::string, LoraTrainTask> tasks;
};
// The same for voice training.
struct VoiceTrainState : std::enable_shared_from_this<VoiceTrainState> {
    static constexpr std::string_view kStateName = "VoiceTrainState";
    std::mutex mutex;
    std::map<std::string, VoiceTrainTask> tasks;
};

// Applies one update to the task `task_id` of the table, under its lock:
// phase (the training phase for a step update), progress bounded to 0..1,
// step and steps, loss. An id the table does not hold is ignored.
void apply_voice_train_update(VoiceTrainState& tasks, const std::string& task_id, const TrainProgress& update);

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

// The reporter of one voice training task; never cancels.
class VoiceTrainProgress final : public TrainReporter {
public:
    VoiceTrainProgress(std::string task_id, std::shared_ptr<VoiceTrainState> tasks)
        : task_id_(std::move(task_id)), tasks_(std::move(tasks)) {}
    void on_progress(const TrainProgress& update) override {
        if (tasks_) apply_voice_train_update(*tasks_, task_id_, update);
    }

private:
    std::string task_id_;
    std::shared_ptr<VoiceTrainState> tasks_;
};

// The reporter that the LoRA start command hands to its training task.
LoraTrainProgress apply_lora_train_progress(std::string task_id,
                                            std::shared_ptr<TrainState> tasks);

}  // namespace vx::records

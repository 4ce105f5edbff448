// The voice training job and its start command.
#include "vx/train/voice_train.h"

#include "vx/data_dirs.h"
#include "vx/events/events.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_messages.h"
#include "vx/train/trainer_run.h"
#include "vx/uuid.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::train {

// Runs the training on the calling thread and returns the voice folder. The hold is a by-value
// parameter, so the name stays held until the trainer has ended, on the failure paths too.
std::expected<fs::path, std::string> run_voice_training(const VoiceTrainRequest& request,
                                                        records::TrainReporter& reporter, std::stop_token stop,
                                                        std::optional<TrainingNameHold> hold) {
    auto plan = check_voice_train_request(request);
    if (!plan) return std::unexpected(plan.error());
    // train_voice_start passes in the hold it has already taken; a caller without one takes it
    // here, under the last part of the voice folder's path.
    if (!hold) {
        auto taken = TrainingNameHold::take(path_text(plan->voice_dir.filename()));
        if (!taken) return std::unexpected(taken.error());
        hold.emplace(std::move(*taken));
    }
    std::error_code ec;
    vx::paths::create_dirs(plan->voice_dir, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCreateVoiceDirFailed, ec.message()));
    // Steps and learning rate come from the checked plan, while data folder, seed and cond are
    // passed as requested. The work folder is the same for each run, but the decoder file lies in
    // the voice's own folder.
    TrainerRun run{"voice-train",
                   flow_train_exe_path(),
                   {"--data", request.data_dir, "--out", path_text(plan->voice_dir), "--steps",
                    std::to_string(plan->steps), "--lr", plain_decimal(plan->lr), "--seed",
                    std::to_string(request.seed), "--cond", std::to_string(request.cond)},
                   output_dir() / "voice_train_work",
                   plan->voice_dir / "flow_decoder.safetensors",
                   read_voice_train_line};
    if (auto r = run_trainer(run, reporter, stop); !r) return std::unexpected(r.error());
    return plan->voice_dir;
}

// Checks the request and takes the name before any task exists, so a bad request or a name in use
// fails the command itself instead of showing up later as a failed task.
std::expected<vx::Json, std::string> train_voice_start(VoiceTrainState& tasks, const VoiceTrainRequest& request) {
    auto plan = check_voice_train_request(request);
    if (!plan) return std::unexpected(plan.error());
    auto hold = TrainingNameHold::take(path_text(plan->voice_dir.filename()));
    if (!hold) return std::unexpected(hold.error());
    records::VoiceTrainTask task;
    task.taskId = vx::uuid_v4();
    task.status = "running";
    task.phase = std::string(msg::kPhaseStartTrainer);
    task.steps = plan->steps;
    task.outPath = path_text(plan->voice_dir);
    // Inserted before the job is spawned, because the job reports and finishes by this id.
    insert_task(tasks, task);
    // Shared ownership keeps the table alive for the job after this call returns. The state must
    // already be owned by a shared_ptr, or shared_from_this throws.
    std::shared_ptr<VoiceTrainState> table = tasks.shared_from_this();
    spawn_background("voice-train " + task.taskId,
                     [table, id = task.taskId, request, hold = std::move(*hold)]() mutable {
                         records::VoiceTrainProgress reporter(id, table);
                         // The empty stop token never signals a stop. Moving the hold out of the
                         // capture is why the lambda is mutable.
                         finish_task(*table, id, run_voice_training(request, reporter, {}, std::move(hold)));
                     });
    // The local task, so the caller sees the starting state even if the job has already moved on.
    return vx::to_json_value(task);
}

}  // namespace vx::app::train

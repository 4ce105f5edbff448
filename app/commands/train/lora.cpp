// The LoRA training job and its start command.
#include "vx/train/lora.h"

#include "vx/data_dirs.h"
#include "vx/events/events.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/train/train_lines.h"
#include "vx/train/trainer_run.h"
#include "vx/uuid.h"

namespace fs = std::filesystem;

namespace vx::app::train {

namespace {

// Turns a checked LoRA request into a trainer command line, runs it, and offers the same job as a
// background task. Both entry points go through lora_output_path, so the bounded values of the
// plan, not the raw request, reach the trainer; only the seed is passed on unchecked.
std::vector<std::string> trainer_args(const LoraTrainPlan& plan, uint64_t seed) {
    return {"--data",  path_text(plan.data_dir),   "--out",  path_text(plan.out_path),
            "--steps", std::to_string(plan.steps), "--lr",   plain_decimal(plan.lr),
            "--size",  std::to_string(plan.size),  "--seed", std::to_string(seed)};
}

}  // namespace

// Blocks until run_trainer gives its verdict, so a caller that must not wait uses
// train_lora_start.
std::expected<fs::path, std::string> run_lora_training(const LoraTrainRequest& request,
                                                       records::TrainReporter& reporter, std::stop_token stop) {
    auto plan = lora_output_path(request);
    if (!plan) return std::unexpected(plan.error());
    // The trainer runs in the data home: a relative adapter path is its.
    const fs::path weights = vx::paths::data_home_dir() / plan->out_path;
    std::error_code ec;
    vx::paths::create_dirs(weights.parent_path(), ec);
    TrainerRun run{"lora-train", train_lora_exe_path(), trainer_args(*plan, request.seed), output_dir() / "lora_train_work",
                   weights, read_lora_train_line};
    if (auto r = run_trainer(run, reporter, stop); !r) return std::unexpected(r.error());
    return weights;
}

std::expected<vx::Json, std::string> train_lora_start(TrainState& tasks, const LoraTrainRequest& request) {
    // Checked before a task exists, so a bad request is answered directly and leaves no record.
    auto plan = lora_output_path(request);
    if (!plan) return std::unexpected(plan.error());
    records::LoraTrainTask task;
    task.taskId = vx::uuid_v4();
    task.status = "running";
    task.phase = std::string(msg::kPhaseStartTrainer);
    task.steps = plan->steps;
    task.outPath = path_text(plan->out_path);
    // The record must be in the table before the job starts, because finish_task ignores an
    // unknown id.
    insert_task(tasks, task);
    std::shared_ptr<TrainState> table = tasks.shared_from_this();
    // The job outlives this call, so it holds the table by shared pointer and the request by copy.
    spawn_background("lora-train " + task.taskId, [table, id = task.taskId, request] {
        auto reporter = records::apply_lora_train_progress(id, table);
        finish_task(*table, id, run_lora_training(request, reporter));
    });
    return vx::to_json_value(task);
}

}  // namespace vx::app::train

// One run of a LoRA or voice trainer: its work folder with "stderr.log",
// the GPU slot held until the trainer is gone, stdout read as its progress
// log to the end, and the verdict: the finish marker and non-empty weights.
#pragma once

#include "vx/json.h"
#include "vx/records/train_progress.h"
#include "vx/train/train_lines.h"
#include "vx/train/train_messages.h"

#include <expected>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace vx::app::train {

struct TrainerRun {
    std::string label;  // the slot's worker name: "lora-train", "voice-train"
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path work_root;  // the run gets a fresh folder in it
    std::filesystem::path weights;    // what the trainer must have written
    TrainLineReading (*read)(std::string_view line) = nullptr;
};

// Runs the trainer in the data home with null stdin and stderr into the work
// folder's "stderr.log", reporting each recognised stdout line. A stop, or
// the reporter's cancel, kills the trainer and fails with "训练已取消"; a
// trainer that ends without the finish marker, or without its weights,
// fails with "训练器未正常完成（退出码 {}），详情见 {}".
std::expected<void, std::string> run_trainer(const TrainerRun& run, records::TrainReporter& reporter,
                                             std::stop_token stop = {});

// The task tables of the trainer jobs (TrainState, VoiceTrainState).

template <class Table, class Task>
void insert_task(Table& table, const Task& task) {
    std::lock_guard lock(table.mutex);
    table.tasks.insert_or_assign(task.taskId, task);
}

// The job's end: "completed" with phase "训练完成" and progress 1, or
// "failed" with its text (phase and counts stay). An unknown id is ignored.
template <class Table, class Result>
void finish_task(Table& table, const std::string& id, const Result& result) {
    std::lock_guard lock(table.mutex);
    auto it = table.tasks.find(id);
    if (it == table.tasks.end()) return;
    if (result) {
        it->second.status = "completed";
        it->second.phase = std::string(msg::kPhaseTrained);
        it->second.progress = 1.0f;
    } else {
        it->second.status = "failed";
        it->second.error = result.error();
    }
}

// A copy of the task's record, or null.
template <class Table>
vx::Json task_status(Table& table, const std::string& id) {
    std::lock_guard lock(table.mutex);
    auto it = table.tasks.find(id);
    return it == table.tasks.end() ? vx::Json(nullptr) : vx::to_json_value(it->second);
}

}  // namespace vx::app::train

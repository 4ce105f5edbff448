// LoRA training: the job that runs the LoRA trainer on an image dataset
// (shared by the start command and the flow's training node), and the start
// and status commands on the task table.
#pragma once

#include "vx/json.h"
#include "vx/records/train_progress.h"
#include "vx/requests/training.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace vx::app {
using records::TrainState;  // the managed state of the LoRA tasks
}  // namespace vx::app

namespace vx::app::train {

// Checks the request again, creates the adapter's folder and runs the
// trainer (--data --out --steps --lr --size --seed) under the "lora-train"
// GPU slot; gives the adapter file (a relative out_path joined to the data
// home, where the trainer runs).
std::expected<std::filesystem::path, std::string> run_lora_training(const LoraTrainRequest& request,
                                                                    records::TrainReporter& reporter,
                                                                    std::stop_token stop = {});

// Checks the request (a failure records nothing), records a "running" task
// and runs the job in the background; answers the task. The task ends
// "completed" (phase "训练完成", progress 1) or "failed" with the job's text.
std::expected<vx::Json, std::string> train_lora_start(TrainState& tasks, const LoraTrainRequest& request);

}  // namespace vx::app::train

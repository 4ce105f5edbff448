// Voice training: the job that runs the flow-decoder trainer on a voice
// dataset into the voice's library folder (shared by the start command and
// the flow's training node), and the start command on the task table.
#pragma once

#include "vx/json.h"
#include "vx/records/train_progress.h"
#include "vx/requests/training.h"
#include "vx/train/train_lines.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vx::app {
using records::VoiceTrainState;  // the managed state of the voice tasks
}  // namespace vx::app

namespace vx::app::train {

// Checks the request again, holds the voice name for the whole job (the
// caller's hold when given; a name in training is refused), creates the
// voice folder and runs the trainer (--data --out --steps --lr --seed
// --cond) under the "voice-train" GPU slot; gives the voice folder.
std::expected<std::filesystem::path, std::string> run_voice_training(const VoiceTrainRequest& request,
                                                                     records::TrainReporter& reporter,
                                                                     std::stop_token stop = {},
                                                                     std::optional<TrainingNameHold> hold = {});

// Checks the request and holds the name (a failure records nothing), records
// a "running" task and runs the job in the background; answers the task.
std::expected<vx::Json, std::string> train_voice_start(VoiceTrainState& tasks, const VoiceTrainRequest& request);

}  // namespace vx::app::train

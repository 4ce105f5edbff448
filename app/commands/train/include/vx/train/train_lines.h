// The shared pieces of the trainer jobs: the progress-line readers of the
// voice and LoRA trainers, the checks that fix a training's folder and
// bounds before anything starts, and the process-wide set of voice names
// being trained, which every trainer holds for the whole of its job.
#pragma once

#include "vx/requests/training.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app::train {

// One progress line of a trainer: step (the epoch for IndexTTS), total and
// loss (0 where the line carries no readable loss).
struct TrainStep {
    uint32_t step = 0;
    uint32_t total = 0;
    float loss = 0;
    bool operator==(const TrainStep&) const = default;
};

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);
// A 32-bit float as text-to-float reads it (decimal or exponent, a sign).
std::optional<float> parse_f32(std::string_view word);
// Shortest plain decimal that reads back as `v`, never an exponent
// (32.0 -> "32", 5e-5 -> "0.00005", 2.5 -> "2.5").
std::string plain_decimal(double v);
// The first word of `text` separated by Unicode white space; empty when none.
std::string_view first_word(std::string_view text);

// "step=K/N ... loss=X" of the flow-decoder trainer.
std::optional<TrainStep> parse_voice_train_progress(std::string_view line);
// "step K/N loss X" of the LoRA trainer, as separate words; the loss is required.
std::optional<TrainStep> parse_lora_train_progress(std::string_view line);

// What a trainer job makes of one output line: a step (with the fraction
// done, step / total capped at 1 and 0 for a total of 0, and the node's step
// text), a phase, and whether the trainer reported the end of training.
struct TrainLineReading {
    std::optional<TrainStep> step;
    float progress = 0;
    std::string step_text;
    std::optional<std::string_view> phase;
    bool done = false;
};
// The voice trainer: "step {}/{}  loss {:.4f}"; "loading dataset" and
// "trainable vars" are phases, "training done" (with neither) the end.
TrainLineReading read_voice_train_line(std::string_view line);
// The LoRA trainer: "step {}/{}  loss {:.5f}"; its five phases; "training
// done" or "saved LoRA" the end.
TrainLineReading read_lora_train_line(std::string_view line);

struct VoiceTrainPlan {
    std::filesystem::path voice_dir;
    double lr = 0;
    uint32_t steps = 0;
};
// Refuses an empty name, a missing dataset folder and a voice that already
// has a trained flow decoder; bounds lr (>= 1e-6) and steps (1..100000).
std::expected<VoiceTrainPlan, std::string> check_voice_train_request(const VoiceTrainRequest& request);

struct LoraTrainPlan {
    std::filesystem::path data_dir;
    std::filesystem::path out_path;
    double lr = 0;
    uint32_t steps = 0;
    uint32_t size = 0;
};
// Refuses a missing dataset folder and an out_path that is not a
// ".safetensors" file (any case; an existing folder is refused, a relative
// path is the data home's); the trimmed out_path or the default adapter
// file; bounds lr, steps and size (256..1024).
std::expected<LoraTrainPlan, std::string> lora_output_path(const LoraTrainRequest& request);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// True when `dir` is an existing folder, links followed.
bool is_existing_dir(const std::filesystem::path& dir);
// True when the voice folder holds a saved reference voice (a "meta.json"
// with an "audio" text), which a training must not overwrite.
bool is_reference_voice(const std::filesystem::path& voice_dir);

// The voice names being trained in this process. A hold keeps its name until
// it is destroyed; a second hold of a held name is refused.
class TrainingNameHold {
public:
    TrainingNameHold() = default;
    TrainingNameHold(TrainingNameHold&& other) noexcept : name_(std::move(other.name_)) { other.name_.reset(); }
    TrainingNameHold& operator=(TrainingNameHold&&) = delete;
    ~TrainingNameHold();
    // The hold of `name`, or "音色「{}」正在训练中".
    static std::expected<TrainingNameHold, std::string> take(const std::string& name);

private:
    std::optional<std::string> name_;
};

}  // namespace vx::app::train

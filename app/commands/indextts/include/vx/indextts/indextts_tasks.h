// The IndexTTS speech tasks: the task table, the choice of the voice (a
// trained voice of the voice library or a reference recording), the command
// that starts a task, the status command, and the background task that
// drives one worker and forwards its chunk lines as events.
#pragma once

#include "vx/events/events.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/generation_records.h"
#include "vx/requests/speech.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

// Task id -> SpeechTask of the IndexTTS worker.
struct IndexttsState : worker_task::TaskTable<records::SpeechTask> {
    static constexpr std::string_view kStateName = "IndexttsState";
};

namespace indextts {

// The voice a request speaks with: the reference recording (not yet
// normalised) and the model folder the worker loads.
struct VoiceChoice {
    std::string reference;
    std::string model_dir;
};
// A trained voice when `voice` is not blank (its folder under the voice
// library must hold "onnx_25"; its reference is meta.json's "reference",
// else reference.wav), else `reference_audio` with the base model.
std::expected<VoiceChoice, std::string> choose_voice(const IndexttsRequest& params);

// The synthesise line: the 14 keys in order, floats in their shortest form,
// the emotion and the seed null when absent.
std::string tts_line(const IndexttsRequest& params, const std::string& reference,
                     const std::optional<std::string>& emotion, const std::string& output);

// The new task's record, or a failure with no task: "合成文本不能为空", the
// voice's failures, "参考音频不存在: {}", ensure_wav's text or the missing worker.
std::expected<vx::Json, std::string> generate_indextts(const AppHandle& app, const kernel::Kernel& kernel,
                                                       IndexttsState& tasks, const IndexttsRequest& params);

// The record, or null for an unknown id.
vx::Json get_indextts_status(const IndexttsState& tasks, std::string_view task_id);

}  // namespace indextts
}  // namespace vx::app

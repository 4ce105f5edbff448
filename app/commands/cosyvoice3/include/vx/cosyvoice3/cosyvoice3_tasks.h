// The CosyVoice3 speech tasks: the task table, the command that checks a
// request and starts a task, the status command, the background task that
// drives one worker, and the batch command that voices a list of texts in
// one worker run and joins them with pauses.
#pragma once

#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/records/generation_records.h"
#include "vx/requests/speech.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Task id -> SpeechTask of the CosyVoice3 worker.
struct Cosyvoice3State : worker_task::TaskTable<records::SpeechTask> {
    static constexpr std::string_view kStateName = "Cosyvoice3State";
};

namespace cosyvoice3 {

// {"cmd":"init","model_dir":<data home>/models/cosyvoice3}.
std::string init_line();
// {"cmd":"tts","text","prompt_text","reference_audio" (or null),"output"}.
std::string tts_line(const std::string& text, const std::string& prompt_text,
                     const std::optional<std::string>& reference, const std::string& output);

// The new task's record, or a failure with no task: "合成文本不能为空",
// "参考音频不存在: {}", ensure_wav's text or the missing worker.
std::expected<vx::Json, std::string> generate_cosyvoice3(const kernel::Kernel& kernel, Cosyvoice3State& tasks,
                                                         const Cosyvoice3Request& params);

// The record, or null for an unknown id.
vx::Json get_cosyvoice3_status(const Cosyvoice3State& tasks, std::string_view task_id);

// ---- batches ----

inline constexpr std::size_t kMaxBatchTexts = 60;
inline constexpr double kBatchPause = 0.4;  // seconds between segments

// The texts trimmed of Unicode white space, blanks dropped; "分段文本为空"
// or "分段过多（{} 段），最多 60 段".
std::expected<std::vector<std::string>, std::string> batch_texts(const std::vector<std::string>& texts);

// ffmpeg's arguments after the program joining the segments in order with
// kBatchPause of silence between them into 16-bit PCM WAV at `out`.
std::vector<std::string> batch_join_args(const std::vector<std::string>& segments, const std::string& out);

// {"segments":[{"path","duration"}],"audio","total"} once every segment was
// voiced, probed and joined; else the failure text (the work folder removed
// where the failure leaves nothing of use in it).
std::expected<vx::Json, std::string> generate_cosyvoice3_batch(const kernel::Kernel& kernel,
                                                               const Cosyvoice3BatchRequest& params);

}  // namespace cosyvoice3
}  // namespace vx::app

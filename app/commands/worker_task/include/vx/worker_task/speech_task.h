// What the speech commands (CosyVoice3, IndexTTS) share on the frame: the
// reference recording's check and normalisation, the two reply forms of a
// speech worker and the final record, which is completed only when a result
// came and the audio file is there after the exit.
#pragma once

#include "vx/json.h"
#include "vx/records/generation_records.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/task_table.h"

#include <expected>
#include <string>
#include <string_view>

namespace vx::app::worker_task {

using SpeechTable = TaskTable<records::SpeechTask>;

// "参考音频不存在: {}" when the path's metadata cannot be read, else the
// path of a WAV copy (ensure_wav, with its failure text).
std::expected<std::string, std::string> normalized_reference(const std::string& path);

// The new record: "running", "启动中", the audio path, no error.
records::SpeechTask new_speech_task(std::string id, std::string audio_path);

// An error reply fails the task with its "message" (or "worker 内部错误")
// and answers true: the reading ends. A reply with "output" marks the
// result (phase "合成完成"). Anything else changes nothing.
bool speech_reply(SpeechTable& table, std::string_view id, const vx::Json& reply, bool& result);

// The record after the worker's end: the runner's failure; "completed",
// "完成" when a result came and the audio is a non-empty file (an earlier
// error text stays); else, while still "running", the no-result text.
void finish_speech_task(SpeechTable& table, std::string_view id,
                        const std::expected<LineWorkerExit, std::string>& ended, bool result,
                        const std::string& audio_path, const std::string& log);

}  // namespace vx::app::worker_task

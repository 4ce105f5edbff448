// The speech commands' reference check, reply forms and final record.
#include "vx/worker_task/speech_task.h"

#include "vx/shell/wav.h"
#include "vx/worker_task/worker_paths.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

namespace vx::app::worker_task {

// Carries a speech task from its reference recording to its final record. The record starts as
// "running", speech_reply applies what the worker says line by line, and finish_speech_task
// settles the status once the worker has ended. The `result` flag links the last two: it is only
// ever set here, so the caller must start it as false.
std::expected<std::string, std::string> normalized_reference(const std::string& path) {
    if (!metadata_readable(path)) return std::unexpected(fmt::format(msg::kReferenceMissing, path));
    return ensure_wav(path);
}

records::SpeechTask new_speech_task(std::string id, std::string audio_path) {
    return {std::move(id), std::string(kRunning), std::string(kStarting), std::move(audio_path), std::nullopt};
}

bool speech_reply(SpeechTable& table, std::string_view id, const vx::Json& reply, bool& result) {
    // Tested before "output", so a reply holding both counts as an error.
    if (auto s = reply.find("status"); s != reply.end() && *s == "error") {
        auto m = reply.find("message");
        fail_task(table, id, m != reply.end() && m->is_string() ? m->get<std::string>() : std::string(msg::kWorkerInternal));
        return true;
    }
    if (reply.contains("output")) {
        result = true;
        table.update(id, [](records::SpeechTask& r) { r.phase = msg::kSynthesized; });
    }
    // Reading goes on even after a result, so a later error reply is still seen.
    return false;
}

void finish_speech_task(SpeechTable& table, std::string_view id,
                        const std::expected<LineWorkerExit, std::string>& ended, bool result,
                        const std::string& audio_path, const std::string& log) {
    if (!ended) return fail_task(table, id, ended.error());
    // The file is looked at before the table's lock is taken, so disk access doesn't hold up
    // status queries.
    const bool present = result && output_file_present(audio_path);
    table.update(id, [&](records::SpeechTask& r) {
        if (present) {
            r.status = kCompleted;
            r.phase = kDone;
        } else if (r.status == kRunning) {
            // Reached only while "running": a task that an error reply already failed keeps the
            // worker's own message.
            r.status = kFailed;
            r.error = fmt::format(msg::kNoResult, log);
        }
    });
}

}  // namespace vx::app::worker_task

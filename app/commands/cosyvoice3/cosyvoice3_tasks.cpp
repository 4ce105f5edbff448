// CosyVoice3 speech tasks on the worker task frame: the checks and the
// record at the start, the three lines to a fresh worker, its replies (an
// error ends the reading, an "output" marks the result) and the final
// record, completed only with the audio on disk.
#include "vx/cosyvoice3/cosyvoice3_tasks.h"

#include "vx/cosyvoice3/cosyvoice3_messages.h"
#include "vx/data_dirs.h"
#include "vx/models/manifest.h"
#include "vx/paths.h"
#include "vx/shell/housekeeping.h"
#include "vx/worker_task/line_worker.h"
#include "vx/worker_task/speech_task.h"
#include "vx/worker_task/worker_paths.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vx::app::cosyvoice3 {

namespace {

// Runs a single speech request as a background task. `generate_cosyvoice3` does the checks that
// can fail early, creates the record and packs what the worker needs into a `Run`;
// `run_cosyvoice3_worker` later feeds the worker, passes its replies on to the task state and
// closes the record. Both derive the work folder from the same task id. The two line builders also
// serve the batches, so a change to them reaches both.
struct Run {
    std::string task_id;
    fs::path exe;
    std::string tts;
    std::string audio_path;
};

void run_cosyvoice3_worker(const Run& run, Cosyvoice3State tasks) {
    worker_task::LineWorker worker;
    worker.worker = "cosyvoice3";
    worker.task_id = run.task_id;
    worker.exe = run.exe;
    worker.cwd = paths::data_home_dir();
    worker.log = worker_task::task_work_dir("cosyvoice3", run.task_id) / "stderr.log";
    // Marks the work folder as in use until this function returns, because the clean-up removes
    // work folders that nobody holds.
    const auto held = active_work_dirs().hold(worker.log.parent_path());
    worker.lines = {init_line(), run.tts, R"({"cmd":"shutdown"})"};
    // Handed to `speech_reply` with each reply and then to `finish_speech_task`, so it carries
    // what the replies showed into the final record.
    bool result = false;
    auto ended = worker_task::run_line_worker(
        worker, [&](const vx::Json& reply) { return worker_task::speech_reply(tasks, run.task_id, reply, result); });
    worker_task::finish_speech_task(tasks, run.task_id, ended, result, run.audio_path, worker.log.string());
}

}  // namespace

std::string init_line() {
    return vx::json::write(vx::Json{{"cmd", "init"}, {"model_dir", (models::models_dir() / "cosyvoice3").string()}});
}

// Without a reference the key is still sent, with an explicit null. Building the line as JSON also
// escapes quotes and line breaks in the text, which keeps the request on one line.
std::string tts_line(const std::string& text, const std::string& prompt_text,
                     const std::optional<std::string>& reference, const std::string& output) {
    return vx::json::write(vx::Json{{"cmd", "tts"},
                                    {"text", text},
                                    {"prompt_text", prompt_text},
                                    {"reference_audio", reference ? vx::Json(*reference) : vx::Json(nullptr)},
                                    {"output", output}});
}

std::expected<vx::Json, std::string> generate_cosyvoice3(const kernel::Kernel& kernel, Cosyvoice3State& tasks,
                                                         const Cosyvoice3Request& params) {
    // Trimming serves this check alone; the worker receives the text as it was given.
    if (paths::trim_white_space(params.text).empty())
        return std::unexpected(std::string(worker_task::msg::kEmptyText));
    std::optional<std::string> reference;
    if (params.reference_audio) {
        auto wav = worker_task::normalized_reference(*params.reference_audio);
        if (!wav) return std::unexpected(std::move(wav.error()));
        reference = std::move(*wav);
    }
    const std::string id = worker_task::new_task_id();
    // A path from the caller is used as it stands; otherwise the name comes from the task id.
    const std::string audio =
        params.out_path ? *params.out_path : worker_task::default_output_path("cosyvoice3", id, "wav").string();
    const fs::path exe = worker_task::task_worker_exe(kernel, "cosyvoice3");
    // Checked before the record is made, so a missing worker fails the call and leaves no task
    // behind.
    if (!worker_task::metadata_readable(exe)) return std::unexpected(fmt::format(msg::kWorkerMissing, exe.string()));

    const auto record = worker_task::new_speech_task(id, audio);
    std::error_code ec;
    vx::paths::create_dirs(worker_task::task_work_dir("cosyvoice3", id), ec);
    Run run{id, exe, tts_line(params.text, params.prompt_text, reference, audio), audio};
    // The closure owns its `Run` and its own copy of `tasks`, so it does not depend on the
    // caller's `params` or references staying alive.
    return worker_task::start_task(tasks, record, "cosyvoice3 " + id,
                                   [run = std::move(run), tasks] { run_cosyvoice3_worker(run, tasks); });
}

vx::Json get_cosyvoice3_status(const Cosyvoice3State& tasks, std::string_view task_id) {
    return worker_task::status_reply(tasks, task_id);
}

}  // namespace vx::app::cosyvoice3

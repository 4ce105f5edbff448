// The one-shot worker commands (lip sync, portrait animation): one worker
// run per task with every setting on its command line, judged by its exit
// code and a non-empty output file, and a status that overlays the
// worker's "progress.json" while the task runs. The feature supplies its
// checks, its arguments, its phase labels and its failure text.
#pragma once

#include "vx/flow/workers/worker_slot.h"
#include "vx/json.h"
#include "vx/kernel/kernel.h"
#include "vx/process.h"
#include "vx/worker_task/task_table.h"
#include "vx/worker_task/worker_paths.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::app::worker_task {

struct OneShotWorker {
    std::string worker;   // the slot's worker name ("latentsync")
    std::string task_id;  // the slot's execution id
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::filesystem::path log;  // created empty; stderr goes there (the null device when it cannot be made)
};

// The worker after its exit, the slot still held.
struct OneShotExit {
    ExitStatus status;
    WorkerSlot slot;
};

// Takes the GPU slot, starts the worker with stdin null, stdout discarded,
// our own current folder, binds it to the slot and waits. Fails with the
// slot's text, or "启动 worker 失败: {}" when the start or the wait fails.
std::expected<OneShotExit, std::string> run_oneshot_worker(const OneShotWorker& job);

// The number "退出码 {}" shows: the exit code, or minus the signal that ended it.
int exit_code_number(const ExitStatus& status);

// Where a one-shot task writes: <data home>/output/<prefix>_<id8>.<ext> when
// no path is given; inside `out_path` when it is an existing folder or its
// last name has no extension (a "." after its first character); else
// `out_path` itself.
std::string resolve_task_out_path(const std::optional<std::string>& out_path, std::string_view prefix,
                                  std::string_view task_id, std::string_view extension);

// What "progress.json" in a work folder says: "progress" when a number,
// "phase" when a text; nothing from a missing, unreadable or malformed file.
struct ProgressFile {
    std::optional<double> progress;
    std::optional<std::string> phase;
};
ProgressFile read_progress_file(const std::filesystem::path& work_dir);

// A worker phase name's display text, or the name itself.
using PhaseLabel = std::string_view (*)(std::string_view phase);
// The label of `phase` in a feature's table (whole, case-sensitive), else `phase`.
using PhaseName = std::pair<std::string_view, std::string_view>;
std::string_view phase_label(std::span<const PhaseName> table, std::string_view phase);

// The record with the progress file laid over it while it is "running"
// (read outside the lock; the stored record is not changed), or null.
template <class Record>
Json oneshot_status_reply(const TaskTable<Record>& table, std::string_view id, std::string_view feature,
                          PhaseLabel label) {
    auto record = table.find(id);
    if (!record) return Json(nullptr);
    if (record->status == kRunning) {
        const ProgressFile file = read_progress_file(task_work_dir(feature, id));
        if (file.progress) record->progress = *file.progress;
        if (file.phase) record->phase = std::string(label(*file.phase));
    }
    return to_json_value(*record);
}

// One feature of the family: its worker and folder names and the texts it
// fails with when the worker ends badly.
struct OneShotFeature {
    std::string_view worker;   // slot name and worker key: "latentsync"
    std::string_view feature;  // work folder and default name prefix: "lipsync"
    // The failure of a non-zero exit, from the exit number and the log path.
    std::string (*exit_failure)(int code, const std::string& log);
};

// A non-empty regular file at `path` (relative: from our current folder,
// which is the worker's).
bool oneshot_output_present(const std::string& path);

// The background job: the run, then the final record under the lock.
// Exit 0 with the output file there: "completed", progress 1, "完成"; exit 0
// without it: the no-result text; any other exit: the feature's text. A
// failure keeps the stored phase and progress.
template <class Record>
void run_oneshot_task(const OneShotFeature& f, const OneShotWorker& job, const std::string& out_path,
                      TaskTable<Record> table) {
    auto ended = run_oneshot_worker(job);
    if (!ended) return fail_task(table, job.task_id, std::move(ended.error()));
    const std::string log = job.log.string();
    const int code = exit_code_number(ended->status);
    const bool present = code == 0 && oneshot_output_present(out_path);
    table.update(job.task_id, [&](Record& r) {
        if (present) {
            r.status = kCompleted;
            r.progress = 1;
            r.phase = kDone;
            return;
        }
        r.status = kFailed;
        r.error = code == 0 ? fmt::format(msg::kNoResult, log) : f.exit_failure(code, log);
    });
}

// The generate command after the feature's own checks: the id, the resolved
// output, the record stored "running", the worker found (missing: the record
// marked "failed" and "未找到 worker 二进制: {}（请先构建 worker/{}-worker）"),
// the work folder made, the background job started. `make_record` fills the
// record from the id and the output path; `make_args` gives the worker's
// arguments from the output path and the work folder.
template <class Record>
std::expected<Json, std::string> launch_oneshot_task(
    const kernel::Kernel& kernel, TaskTable<Record>& table, const OneShotFeature& f,
    const std::optional<std::string>& out_path, const std::function<Record(std::string id, std::string out)>& make_record,
    const std::function<std::vector<std::string>(const std::string& out, const std::string& work)>& make_args) {
    const std::string id = new_task_id();
    const std::string out = resolve_task_out_path(out_path, f.feature, id, "mp4");
    const std::filesystem::path work = task_work_dir(f.feature, id);
    const Record record = make_record(id, out);
    table.insert(id, record);

    const std::filesystem::path exe = task_worker_exe(kernel, f.worker);
    if (!metadata_readable(exe)) {
        table.update(id, [](Record& r) { r.status = kFailed; });
        return std::unexpected(fmt::format(msg::kOneShotWorkerMissing, exe.string(), f.worker));
    }
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    if (ec) return std::unexpected(fmt::format(msg::kWorkDirFailed, ec.message()));

    OneShotWorker job{std::string(f.worker), id, exe, make_args(out, work.string()), work / "stderr.log"};
    spawn_background(fmt::format("{} {}", f.worker, id), [f, job = std::move(job), out, table]() mutable {
        run_oneshot_task(f, job, out, table);
    });
    return to_json_value(record);
}

}  // namespace vx::app::worker_task

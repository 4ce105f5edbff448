// The one-shot worker run, the output path rule and the progress file of
// the one-shot worker commands.
#include "vx/worker_task/oneshot_worker.h"

#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/shell/housekeeping.h"
#include "vx/shell/output_dirs.h"

namespace fs = std::filesystem;

namespace vx::app::worker_task {

// Runs a worker that reports through files rather than pipes, with the helpers around that run. A
// launch settles the output path first; the background job then blocks in this function until the
// exit, while status queries read the progress file in the same work folder. The GPU slot travels
// inside the returned value, so it stays taken until the caller drops that value.
std::expected<OneShotExit, std::string> run_oneshot_worker(const OneShotWorker& job) {
    auto slot = acquire_worker_slot(job.worker, job.task_id, job.exe.string(), true);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The output clean-up leaves the work folder alone while the worker runs.
    const auto held = active_work_dirs().hold(job.log.parent_path());
    const bool logged = vx::write_file(job.log, "").has_value();

    ProcessOptions o;
    o.argv.push_back(job.exe.string());
    o.argv.insert(o.argv.end(), job.args.begin(), job.args.end());
    o.stdin_mode = StdinMode::Null;
    o.stdout_to = Output::null();
    o.stderr_to = logged ? Output::file(job.log) : Output::null();
    auto child = Process::start(std::move(o));
    if (!child) return std::unexpected(fmt::format(msg::kStartFailed, "worker", child.error()));
    track_worker_process(*slot, child->pid() > 0 ? std::optional(static_cast<uint32_t>(child->pid())) : std::nullopt);
    auto status = child->wait();
    if (!status) return std::unexpected(fmt::format(msg::kStartFailed, "worker", "wait failed"));
    return OneShotExit{*status, std::move(*slot)};
}

// A worker ended by signal 9 gives -9, and one with neither value gives -1, so neither passes for
// the 0 that means success.
int exit_code_number(const ExitStatus& status) {
    if (status.code) return *status.code;
    return status.signal ? -*status.signal : -1;
}

namespace {

// A "." anywhere after the first character of the last name.
bool has_extension(const fs::path& p) {
    const std::string name = p.filename().string();
    // The search from index 1 makes ".cache" a folder name but "v1.2" a file name; ".." would
    // match at index 1, hence its own test.
    return name.size() > 1 && name.find('.', 1) != std::string::npos && name != "..";
}

}  // namespace

std::string resolve_task_out_path(const std::optional<std::string>& out_path, std::string_view prefix,
                                  std::string_view task_id, std::string_view extension) {
    const std::string name = fmt::format("{}_{}.{}", prefix, task_id.substr(0, 8), extension);
    if (!out_path) return (output_dir() / name).string();
    const fs::path p(*out_path);
    std::error_code ec;
    // An empty path has no last name and yields the bare default name, relative to the current
    // folder.
    if (fs::is_directory(p, ec) || !has_extension(p)) return (p / name).string();
    return *out_path;
}

std::string_view phase_label(std::span<const PhaseName> table, std::string_view phase) {
    for (const auto& [name, label] : table)
        if (name == phase) return label;
    // This view points at the caller's text, not at the table, so it must not outlive `phase`.
    return phase;
}

ProgressFile read_progress_file(const fs::path& work_dir) {
    ProgressFile out;
    auto text = vx::read_file(work_dir / "progress.json", vx::read_limits::kJsonDocument);
    if (!text) return out;
    auto doc = vx::json::parse(*text);
    // A file caught half-written fails to parse and gives no values, so the status reply falls
    // back to the stored ones.
    if (!doc || !doc->is_object()) return out;
    if (auto p = doc->find("progress"); p != doc->end() && p->is_number()) out.progress = p->get<double>();
    if (auto p = doc->find("phase"); p != doc->end() && p->is_string()) out.phase = p->get<std::string>();
    return out;
}

bool oneshot_output_present(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // On failure file_size returns the largest value, which passes "> 0"; `ec` is therefore tested
    // last.
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

}  // namespace vx::app::worker_task

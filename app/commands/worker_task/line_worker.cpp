// The line-protocol runner. The writer thread and the reader share the
// process handle safely: they touch different pipes and neither passes a
// stop token, and stdin is closed only after the writer has been joined.
#include "vx/worker_task/line_worker.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/utf8.h"
#include "vx/worker_task/worker_task_messages.h"

#include <fmt/format.h>

#include <thread>

namespace fs = std::filesystem;

namespace vx::app::worker_task {

std::expected<LineWorkerExit, std::string> run_line_worker(const LineWorker& job, const ReplyHandler& on_reply) {
    auto slot = acquire_worker_slot(job.worker, job.task_id, job.exe.string(), job.gpu);
    if (!slot) return std::unexpected(std::move(slot.error()));

    bool logged = false;
    if (!job.log.empty()) {
        std::error_code ec;
        vx::paths::create_dirs(job.log.parent_path(), ec);
        logged = vx::write_file(job.log, "").has_value();
    }

    ProcessOptions o;
    o.argv.push_back(job.exe.string());
    o.argv.insert(o.argv.end(), job.args.begin(), job.args.end());
    o.cwd = job.cwd;
    o.extra_env = job.extra_env;
    o.stdin_mode = StdinMode::Pipe;
    o.stdout_to = Output::pipe();
    o.stderr_to = logged ? Output::file(job.log) : Output::null();
    o.max_line = kMaxReplyLine;
    auto child = Process::start(std::move(o));
    if (!child) return std::unexpected(fmt::format(msg::kStartFailed, job.label, child.error()));
    track_worker_process(*slot, child->pid() > 0 ? std::optional(static_cast<uint32_t>(child->pid())) : std::nullopt);

    std::string input;
    for (const auto& line : job.lines) input.append(line).push_back('\n');
    // A write error is only reported: the outcome follows from what the worker says.
    std::optional<std::string> write_error;
    std::jthread writer([&child, &write_error, input = std::move(input)] {
        if (auto written = child->write_all(input); !written) write_error = std::move(written.error());
    });

    bool decided = false;
    for (;;) {
        auto line = child->read_line();
        if (!line) {
            if (line.error() == ReadError::TooLong) child->kill_tree();
            break;
        }
        if (decided) continue;
        if (!utf8::valid(*line)) {
            decided = true;
            continue;
        }
        if (auto reply = flow::reply_object(*line)) decided = on_reply(*reply);
    }
    auto status = child->wait();
    writer.join();
    child->close_stdin();
    LineWorkerExit exit{status ? std::optional(*status) : std::nullopt, std::move(*slot), std::move(write_error)};
    return exit;
}

}  // namespace vx::app::worker_task

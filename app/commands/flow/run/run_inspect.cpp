// flow_cancel and flow_get_run.
#include "vx/flow/run/run_inspect.h"

#include "vx/flow/workers/run_context.h"
#include "vx/exec/node_runner.h"
#include "vx/flow/queue/queue_commands.h"
#include "vx/flow/run/run_messages.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/shell/output_dirs.h"
#include "vx/log.h"
#include "vx/process.h"
#include "vx/record.h"
#include "vx/records/run_records.h"
#include "vx/utf8.h"

#include <filesystem>
#include <system_error>

namespace vx::app::commands {

namespace fs = std::filesystem;

std::expected<void, std::string> flow_cancel(const AppHandle& app, FlowState& state, RunQueue& q,
                                             std::string_view execution_id) {
    // The queue comes first and the table is consulted whatever it answers. A run is registered as
    // soon as it is queued, so a waiting run can be found there too and gets its flag raised.
    if (queue_cancel(q, execution_id)) emit_queue_changed(app, q);
    if (auto run = state.look_up(execution_id)) {
        // Raised before the kills, so the flag already stands when the worker processes die.
        vx::exec::request_cancel(run->cancel);
        // The pid set may be absent. The pids are taken into a local list, so the kills below run
        // without the set's lock.
        std::vector<std::uint32_t> pids = run->pids ? run->pids->take() : std::vector<std::uint32_t>{};
        for (std::uint32_t pid : pids) {
            // A failed kill is only logged, and the remaining pids are still tried.
            if (auto killed = vx::kill_process_tree(static_cast<pid_t>(pid)); !killed)
                VX_DEBUG("flow", "cancel {}: kill {} failed: {}", execution_id, pid, killed.error());
        }
    }
    return {};
}

namespace {

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    auto text = vx::read_file(path, vx::read_limits::kJsonDocument);
    // Turns the read error into a text that can go straight into the command's reply.
    if (!text) return std::unexpected(vx::read_failure_text(path, text.error(), vx::read_limits::kJsonDocument));
    return std::move(*text);
}

}  // namespace

std::expected<Json, std::string> flow_get_run(std::string_view execution_id) {
    std::optional<fs::path> run_dir = find_run_dir(execution_id);  // refuses non-plain names
    if (!run_dir) return Json(nullptr);
    const fs::path result = *run_dir / "result.json";
    std::error_code ec;
    // Any failure to query the file counts as no result yet; an error is returned only once the
    // file is known to exist.
    if (fs::status(result, ec).type() == fs::file_type::not_found || ec) return Json(nullptr);
    auto text = read_text_file(result);
    if (!text) return std::unexpected(std::move(text.error()));
    // Checked before parsing, so bad bytes get their own message and not a parser error.
    if (!vx::utf8::valid(*text)) return std::unexpected(std::string(msg::kResultNotUtf8));
    auto outcome = vx::from_json_text<records::RunOutcome>(*text);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The reply is written from the parsed record, so it has the record's shape and not the file's
    // raw text.
    return vx::to_json_value(*outcome);
}

}  // namespace vx::app::commands

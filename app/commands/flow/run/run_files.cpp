// status.json, the run's event sink and the artifacts copy of cached outputs.
#include "vx/flow/run/run_files.h"

#include "vx/data_dirs.h"
#include "vx/file.h"
#include "vx/read_limits.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"

#include <algorithm>
#include <system_error>

namespace vx::app {

namespace fs = std::filesystem;

void save_run_state_file(const fs::path& run_dir, const RunStateFile& record) {
    // Shared by nobody after this call: if the folder cannot be created, the write below fails in
    // turn and its result is dropped as well.
    std::error_code ec;
    vx::paths::create_dirs(run_dir, ec);
    (void)vx::write_file_atomic(run_dir / kRunStatusFile, vx::to_json_text(record));
}

void write_run_status(const fs::path& run_dir, std::string_view state, std::string_view label,
                      const RunOrigin& origin, const Clock& clock) {
    // The time is that of this write, so each state change stamps started_ms anew. The file is
    // replaced whole, so the caller must pass the same origin every time or the lane and caller
    // are lost.
    save_run_state_file(run_dir, RunStateFile{std::string(state), std::string(label),
                                              records::unix_millis(clock.system_now()), std::nullopt, origin.lane,
                                              origin.caller});
}

std::optional<RunStateFile> read_run_state_file(const fs::path& run_dir) {
    auto text = vx::read_file(run_dir / kRunStatusFile, vx::read_limits::kJsonDocument);
    if (!text) return std::nullopt;
    // A file that does not parse as the record gives none, just like one that cannot be read;
    // callers cannot tell the two apart.
    auto record = vx::from_json_text<RunStateFile>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool agent_lane_run(const RunQueue& q, std::string_view execution_id) {
    // The queue is asked before the disk, so a run it holds in either lane is settled without
    // reading a file.
    if (queue_agent_holds(q, execution_id)) return true;
    if (queue_manual_holds(q, execution_id)) return false;
    const auto dir = find_run_dir(execution_id);
    if (!dir) return false;
    const auto file = read_run_state_file(*dir);
    // An absent lane compares unequal to the agent word, which makes a folder without a recorded
    // lane count as not an agent's.
    return file && file->lane == run_lane::agent;
}

namespace {

bool event_name_char(char c) {
    // Explicit ranges keep the test to ASCII whatever the locale, and bytes of multi-byte
    // characters fail it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

}  // namespace

std::expected<void, std::string> emit_run_event(const AppHandle& app, std::string_view event_name,
                                                const records::RunEvent& event) {
    // The loop below would accept an empty name, so emptiness is tested first.
    bool ok = !event_name.empty();
    for (char c : event_name) ok = ok && event_name_char(c);
    if (!ok) return std::unexpected("invalid event name: " + std::string(event_name));
    app.emit(event_name, vx::to_json_value(event));
    return {};
}

void RunEventSink::emit(const records::RunEvent& event) {
    // A quiet run that is not announced drops everything; an announced one lets run_finished
    // through. Its start event does not pass here: the session sends it directly through
    // emit_run_event.
    if (quiet_ && !(announced_ && event.kind == records::run_event_kind::run_finished)) return;
    (void)emit_run_event(app_, kRunEventName, event);
}

namespace {

// `file` resolved (its folder's links followed), when that lies in the
// artifacts/ of a run folder directly in `root` (the run root, resolved).
std::optional<fs::path> run_artifact(const fs::path& file, const fs::path& root) {
    std::error_code ec;
    // Only the parent folder is resolved; the file's own name is appended unchanged. The error is
    // looked at after the join, before the path is used.
    const fs::path placed = fs::canonical(file.parent_path(), ec) / file.filename();
    if (ec) return std::nullopt;
    const auto below = vx::paths::parts_below(placed, root);
    if (!below || below->empty()) return std::nullopt;
    // The walk needs a run folder, then "artifacts", then at least one more part. Below the root,
    // "r1/artifacts/a.png" passes, while "r1/status.json", "r1/artifacts" and "_cache/x/a.png" do
    // not.
    auto part = below->begin();
    // Folders named "_..." (the node cache) hold no run.
    if (part->string().starts_with('_') || ++part == below->end() || *part != "artifacts" || ++part == below->end())
        return std::nullopt;
    return placed;
}

}  // namespace

void copy_cached_outputs_to_artifacts(const fs::path& run_dir, const records::RunOutcome& outcome,
                                      const std::function<bool(const fs::path&)>& hidden) {
    std::error_code ec;
    // Resolved because run_artifact compares it with resolved file paths; with a link in the
    // root's path an unresolved one would match nothing.
    const fs::path root = fs::canonical(run_dir.parent_path(), ec);
    if (ec) return;  // a run root that cannot be resolved holds no run's files
    const fs::path artifacts = run_dir / "artifacts";
    // Delays creating artifacts/ until a file is about to be placed, so a run with nothing to copy
    // gets no empty folder from here.
    bool made = false;
    for (const auto& node : outcome.nodes) {
        if (!node.cached) continue;
        for (const auto& [port, value] : node.outputs) {
            if (!value.is_string()) continue;
            const fs::path source = vx::paths::in_data_home(value.get<std::string>());
            // symlink_status: a link is skipped, not followed.
            if (!fs::is_regular_file(fs::symlink_status(source, ec))) continue;
            const auto written = run_artifact(source, root);
            if (!written || (hidden && hidden(*written))) continue;
            // Folders are dropped from the name, so of two sources called "out.png" from different
            // runs the first one met is placed and the second finds the target taken.
            const fs::path target = artifacts / source.filename();
            // Anything already there (or unreadable) is left alone.
            if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
            if (!made) {
                vx::paths::create_dirs(artifacts, ec);
                made = true;
            }
            // A hard link costs no extra space but fails across file systems, for example; then
            // the file is copied. A failed copy is ignored and the loop goes on with the next
            // output.
            fs::create_hard_link(*written, target, ec);
            if (ec) fs::copy_file(*written, target, fs::copy_options::none, ec);
        }
    }
}

// The readers and writers of the records declared in the header.
VX_RECORD_INSTANTIATE(RunStateFile)

}  // namespace vx::app

// The files a run session keeps in its run folder besides those of the
// executor: status.json (RunStateFile, one compact object, replaced whole on
// every state change), the sink that shows a run's events as "flow://event"
// unless the run is quiet, and the copy of cached outputs into artifacts/ for
// ephemeral runs. Every write is best effort: no failure reaches the run.
#pragma once

#include "vx/events/events.h"
#include "vx/flow/queue/run_queue.h"
#include "vx/clock.h"
#include "vx/exec/node_runner.h"
#include "vx/json.h"
#include "vx/record.h"
#include "vx/records/run_records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

// status.json. `error` is written as null when absent; `lane`, the queue
// lane the run was submitted to, is kept for the life of the folder (none in
// folders written before it was recorded), and so is `caller`, the address
// of the agent that submitted it (none for the window's runs).
struct RunStateFile {
    std::string state;
    std::string label;
    std::uint64_t started_ms = 0;
    std::optional<std::string> error;
    std::optional<std::string> lane;
    std::optional<std::string> caller = std::nullopt;
    bool operator==(const RunStateFile&) const = default;
};
VX_RECORD(RunStateFile,
    vx::field("state", &RunStateFile::state),
    vx::field("label", &RunStateFile::label),
    vx::field("started_ms", &RunStateFile::started_ms),
    vx::field("error", &RunStateFile::error),
    vx::field("lane", &RunStateFile::lane).omit_if_none(),
    vx::field("caller", &RunStateFile::caller).omit_if_none())
VX_RECORD_EXTERN(RunStateFile)

namespace run_state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view failed_to_start = "failed_to_start";
}  // namespace run_state

namespace run_lane {
inline constexpr std::string_view manual = "manual";  // the window's runs
inline constexpr std::string_view agent = "agent";    // runs submitted by MCP agents
}  // namespace run_lane

// The lane word of a submission's low-priority flag.
inline std::string_view run_lane_of(bool low_priority) { return low_priority ? run_lane::agent : run_lane::manual; }

inline constexpr std::string_view kRunStatusFile = "status.json";
inline constexpr std::string_view kRunEventName = "flow://event";

// Creates the run folder (with parents) and replaces its status.json
// atomically. Every failure is ignored.
void save_run_state_file(const std::filesystem::path& run_dir, const RunStateFile& record);
// Where a run came from: its lane and, for an agent's, the submitting address.
struct RunOrigin {
    RunOrigin(std::string_view lane, std::optional<std::string> caller = std::nullopt)
        : lane(lane), caller(std::move(caller)) {}
    std::string lane;
    std::optional<std::string> caller;
};
// {state, label, started_ms now, error null, lane, caller} through save_run_state_file.
void write_run_status(const std::filesystem::path& run_dir, std::string_view state, std::string_view label,
                      const RunOrigin& origin, const Clock& clock = real_clock());
// The status.json of a run folder, or none when it is missing or unreadable.
std::optional<RunStateFile> read_run_state_file(const std::filesystem::path& run_dir);

// Whether the run was submitted to the agent lane: the queue's word while it
// waits or runs, else the lane in its folder's status.json. An unknown run,
// and a folder that records no lane, count as not.
bool agent_lane_run(const RunQueue& q, std::string_view execution_id);

// Emits the event under `event_name`. A name that the event stream cannot
// carry (empty, or with a character other than ASCII letters, digits, "-",
// "/", ":" and "_") is refused without emitting.
std::expected<void, std::string> emit_run_event(const AppHandle& app, std::string_view event_name,
                                                const records::RunEvent& event);

// A run's event sink: "flow://event" for every event; when quiet, nothing,
// or only the run's end when the quiet run is announced.
// Shared, immutable, callable from any thread.
class RunEventSink final : public exec::RunEventSink {
public:
    RunEventSink(AppHandle app, bool quiet, bool announced = false)
        : app_(app), quiet_(quiet), announced_(announced) {}
    void emit(const records::RunEvent& event) override;

private:
    AppHandle app_;
    bool quiet_;
    bool announced_;
};

// For ephemeral runs: the files named by string outputs of cached nodes (a
// relative text below the data home) are hard-linked (or copied) into
// artifacts/ under their own names when a node wrote them, that is when they
// lie, links resolved, in the artifacts/ of a run folder beside this one
// (the cache entry's own run), and `hidden` (when set) does not hold for
// them. An existing target is left alone; folders, links, missing paths and
// any other file a text names are skipped.
void copy_cached_outputs_to_artifacts(const std::filesystem::path& run_dir, const records::RunOutcome& outcome,
                                      const std::function<bool(const std::filesystem::path&)>& hidden = {});

}  // namespace vx::app

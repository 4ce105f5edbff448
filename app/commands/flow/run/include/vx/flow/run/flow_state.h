// FlowState: the process-wide table of the runs that are in execution, by
// execution id, with each run's cancel flag and the set of its worker
// process ids. The table lock and a run's pid-set lock are taken one after
// the other, never together; nobody kills a process while holding either.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx::app {

namespace flow {
class PidSet;  // the run's worker pids: vx/flow/workers/run_context.h
}
// Shared with the run's RunContext, which adds and removes the pids.
using SharedPids = std::shared_ptr<flow::PidSet>;

struct RunHandles {
    std::shared_ptr<std::atomic<bool>> cancel;  // the run's cancel flag (vx::exec::CancelFlag)
    SharedPids pids;
};

class FlowState {
public:
    static constexpr std::string_view kStateName = "FlowState";  // its name in the command table

    FlowState() = default;
    FlowState(const FlowState&) = delete;
    FlowState& operator=(const FlowState&) = delete;

    // Inserts or replaces the run's entry (a replaced entry's handles are
    // released after the lock).
    void register_run(std::string execution_id, RunHandles handles);
    // Shared references to the run's handles, taken under the lock.
    std::optional<RunHandles> look_up(std::string_view execution_id) const;
    void unregister_run(std::string_view execution_id);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, RunHandles, std::less<>> runs_;
};

}  // namespace vx::app

// The table of running runs: short insert, look-up and removal under its lock.
#include "vx/flow/run/flow_state.h"

#include <utility>

namespace vx::app {

void FlowState::register_run(std::string execution_id, RunHandles handles) {
    // Declared outside the locked block so that the old handles are destroyed after the lock is
    // released.
    RunHandles replaced;
    {
        std::lock_guard lock(mu_);
        // Finds the existing entry or creates an empty one; the exchange then serves both cases.
        auto it = runs_.try_emplace(std::move(execution_id)).first;
        replaced = std::exchange(it->second, std::move(handles));
    }
}

std::optional<RunHandles> FlowState::look_up(std::string_view execution_id) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(execution_id);
    if (it == runs_.end()) return std::nullopt;
    // The copy shares ownership, so the flag and pid set stay usable even if the run is
    // unregistered meanwhile.
    return it->second;
}

void FlowState::unregister_run(std::string_view execution_id) {
    RunHandles removed;
    {
        std::lock_guard lock(mu_);
        auto it = runs_.find(execution_id);
        // Removing an unknown id is harmless, which the session relies on: it unregisters
        // explicitly and again from its guard's destructor.
        if (it == runs_.end()) return;
        removed = std::move(it->second);
        runs_.erase(it);
    }
}

std::size_t FlowState::size() const {
    std::lock_guard lock(mu_);
    return runs_.size();
}

}  // namespace vx::app

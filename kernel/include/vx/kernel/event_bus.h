// The kernel's event bus: handlers stored per event kind in subscription order.
// It only stores: nothing in the program delivers events through it, and a
// handler cannot be removed. Front-end events travel as the shell's named events.
#pragma once

#include "vx/json.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx::kernel {

struct KernelEvent {
    enum class Kind { Progress, TaskCompleted, TaskStarted, TaskFailed, PluginLoaded, PluginUnloaded, Named };
    Kind kind = Kind::Progress;
    std::string name;  // Named only

    KernelEvent(Kind k = Kind::Progress, std::string n = {}) : kind(k), name(std::move(n)) {}

    static KernelEvent named(std::string name) { return {Kind::Named, std::move(name)}; }
    bool operator==(const KernelEvent& o) const {
        return kind == o.kind && (kind != Kind::Named || name == o.name);
    }
};

struct BusEvent {
    KernelEvent kind;
    Json payload;
};

// Callable from any thread.
using EventHandler = std::function<void(const BusEvent&)>;

class EventBus {
public:
    EventBus();
    // Appends the handler to the kind's list; never fails.
    void subscribe(const KernelEvent& kind, EventHandler handler) const;
    // Read-only views for inspection: the kinds present and a kind's handlers.
    std::vector<KernelEvent> kinds() const;
    std::vector<EventHandler> handlers(const KernelEvent& kind) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vx::kernel

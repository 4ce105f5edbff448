// The event bus's table of handlers behind its own read-write lock (taken
// after the kernel's core lock when both are held).
#include "vx/kernel/event_bus.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vx::kernel {

namespace {
struct EventHash {
    size_t operator()(const KernelEvent& e) const {
        size_t h = std::hash<int>()(static_cast<int>(e.kind));
        // Must agree with KernelEvent's ==, which ignores name unless the kind is Named. Hashing
        // it for other kinds could put equal keys in different buckets.
        if (e.kind == KernelEvent::Kind::Named) h ^= std::hash<std::string>()(e.name) * 31;
        return h;
    }
};
}  // namespace

struct EventBus::State {
    mutable std::shared_mutex lock;
    std::unordered_map<KernelEvent, std::vector<EventHandler>, EventHash> handlers;
};

EventBus::EventBus() : state_(std::make_shared<State>()) {}

void EventBus::subscribe(const KernelEvent& kind, EventHandler handler) const {
    std::unique_lock lock(state_->lock);
    KernelEvent key = kind;
    // The map keeps the first key stored and kinds() hands it out, so a name without meaning is
    // dropped first.
    if (key.kind != KernelEvent::Kind::Named) key.name.clear();
    state_->handlers[key].push_back(std::move(handler));
}

std::vector<KernelEvent> EventBus::kinds() const {
    std::shared_lock lock(state_->lock);
    std::vector<KernelEvent> out;
    for (const auto& [k, _] : state_->handlers) out.push_back(k);
    return out;
}

std::vector<EventHandler> EventBus::handlers(const KernelEvent& kind) const {
    std::shared_lock lock(state_->lock);
    auto it = state_->handlers.find(kind);
    // The list is copied, so a caller can run the handlers after the lock is released, and one of
    // them may then call subscribe().
    return it == state_->handlers.end() ? std::vector<EventHandler>{} : it->second;
}

}  // namespace vx::kernel

// What a command body reaches beyond its own call: the program's named events
// ("flow://event", "editor://progress", ...) and streaming channels
// ("__CHANNEL__:<id>"), which listeners (the UI server's event stream,
// vxinvoke --events, tests) receive in emission order, and the background
// work (runs, downloads, jobs) that outlives a command's answer.
#pragma once

#include "vx/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::app {

struct Event {
    std::string name;
    Json payload;
};

class EventHub {
public:
    using Listener = std::function<void(const Event&)>;

    // Returns an id for unlisten. Listeners run on the emitting thread and
    // must not block; they must not call listen/unlisten themselves.
    uint64_t listen(Listener listener) {
        std::lock_guard lock(mutex_);
        listeners_.emplace_back(++next_id_, std::move(listener));
        return next_id_;
    }
    void unlisten(uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
    }
    // Delivers to every listener, in emission order for each listener.
    void emit(std::string_view name, Json payload) {
        Event event{std::string(name), std::move(payload)};
        std::lock_guard lock(mutex_);
        for (const auto& [id, listener] : listeners_) listener(event);
    }

private:
    std::mutex mutex_;
    uint64_t next_id_ = 0;
    std::vector<std::pair<uint64_t, Listener>> listeners_;
};

// The process-wide hub.
inline EventHub& events() {
    static EventHub hub;
    return hub;
}

// The prefix of a streaming channel's event name.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The app handle: a body emits named events to the front end through it
// (the process-wide hub).
struct AppHandle {
    void emit(std::string_view event, Json payload) const { events().emit(event, std::move(payload)); }
};
// A streaming channel the front end opened; each message goes out, in order,
// as the hub event "__CHANNEL__:<id>".
struct ChannelSender {
    uint64_t id = 0;
    std::string event_name() const;
    void send(Json message) const;
};

// ---- background work that outlives a command's answer ----

// Runs fn on the task pool and counts it as background work until it ends.
// Command bodies start their long work (runs, downloads, jobs) through it.
void spawn_background(std::string name, std::move_only_function<void()> fn);
// Background jobs that have not ended yet.
size_t background_tasks();
// Waits until no background job is left or `timeout` has passed; true when idle.
bool wait_background_idle(std::chrono::milliseconds timeout);

}  // namespace vx::app

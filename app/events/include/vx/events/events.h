// The program's named events ("flow://event", "editor://progress", ...) and
// streaming channels ("__CHANNEL__:<id>"): commands emit, listeners (the UI
// server's event stream, vxinvoke --events, tests) receive in emission order.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <functional>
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

}  // namespace vx::app

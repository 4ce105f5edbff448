// The close hook's slot: one process-wide interceptor behind a mutex.
#include "vx/desktop/close_hook.h"

#include <mutex>

namespace vx::app {

namespace {
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool()>& hook() {
    static std::function<bool()> f;
    return f;
}
}  // namespace

bool intercept_close_for_update() {
    std::function<bool()> f;
    {
        std::lock_guard lock(hook_mutex());
        f = hook();
    }
    return f ? f() : false;
}

void set_close_interceptor(std::function<bool()> interceptor) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(interceptor);
}

}  // namespace vx::app

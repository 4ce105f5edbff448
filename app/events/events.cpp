// The channel senders and the count of background jobs (events.h).
#include "vx/events/events.h"

#include "vx/task.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

namespace vx::app {

namespace {
// Keeps one process-wide count of background jobs: spawn_background raises it, the job's end
// lowers it, and wait_background_idle sleeps until it reaches zero. The mutex guards each access
// to the count.
std::mutex g_bg_mutex;
std::condition_variable g_bg_cv;
size_t g_bg_count = 0;
}  // namespace

std::string ChannelSender::event_name() const { return fmt::format("{}{}", kChannelPrefix, id); }
void ChannelSender::send(Json message) const { events().emit(event_name(), std::move(message)); }

void spawn_background(std::string name, std::move_only_function<void()> fn) {
    {
        std::lock_guard lock(g_bg_mutex);
        // Counted before the spawn, so a wait begun right after this function returns cannot miss
        // a job still queued.
        ++g_bg_count;
    }
    // Counted down however the job ends.
    struct Done {
        ~Done() {
            {
                std::lock_guard lock(g_bg_mutex);
                --g_bg_count;
            }
            g_bg_cv.notify_all();
        }
    };
    (void)vx::spawn(std::move(name), [fn = std::move(fn)]() mutable {
        Done done;
        fn();
    });
}

size_t background_tasks() {
    std::lock_guard lock(g_bg_mutex);
    return g_bg_count;
}

bool wait_background_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_bg_mutex);
    // The count is tested before sleeping, so an idle process gets true at once, even with a zero
    // timeout.
    return g_bg_cv.wait_for(lock, timeout, [] { return g_bg_count == 0; });
}

}  // namespace vx::app

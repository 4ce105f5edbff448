// The GLib main loop that owns the main thread, and the hand-over of work to
// it from other threads. GLib only: the window's toolkit is in the module.
#include "vx/window/window.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <unistd.h>

namespace vx::desktop {

namespace {

// Runs a single GLib loop on the default context and brings callbacks to it: posted functions, the
// end of standard input and termination signals. The loop is made on first use. A callback is
// moved to the heap because its source outlives the call that registers it.
GMainLoop* main_loop() {
    static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    return loop;
}

}  // namespace

void run_main_loop() { g_main_loop_run(main_loop()); }
void quit_main_loop() { g_main_loop_quit(main_loop()); }

// Each pass sleeps until something happens, so done must be set before wake_main() is called. A
// wake-up that comes between the test and the sleep is kept and ends that sleep at once.
void iterate_main_until(const std::atomic<bool>& done) {
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
}

void wake_main() { g_main_context_wakeup(nullptr); }

void post_to_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    // If the calling thread already owns the default context, fn runs before this returns.
    // Otherwise it is queued.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void on_stdin_closed(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_unix_fd_add(
        STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            // Input is read only to be thrown away. Zero or an error counts as the end, and fn
            // then runs once.
            if (n > 0) return G_SOURCE_CONTINUE;
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        box);
}

void on_termination_signal(std::function<void()> fn) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    for (int sig : {SIGINT, SIGTERM}) {
        // Both signal sources share one function, and each box frees its own share. The sources
        // stay installed, so a second signal calls fn again.
        auto* box = new std::shared_ptr<std::function<void()>>(shared);
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, sig,
            [](gpointer data) -> gboolean {
                (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            box, [](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
    }
}

}  // namespace vx::desktop

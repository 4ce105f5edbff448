// Test helper of platform_process_test: starts a child through vx::Process,
// prints the child's pid, then waits to be killed, so the test can check that
// the child dies with its parent. "pool" starts the child from a task-pool
// thread and lets that thread retire first: the child must survive that.
#include "vx/process.h"
#include "vx/task.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    const bool from_pool = argc > 1 && std::strcmp(argv[1], "pool") == 0;
    vx::ProcessOptions o;
    o.argv = {"/bin/sleep", "100"};
    o.stdout_to = vx::Output::null();
    o.stderr_to = vx::Output::null();
    std::expected<vx::Process, std::string> child;
    if (from_pool) {
        vx::set_task_pool_idle_timeout(std::chrono::milliseconds(20));
        auto task = vx::spawn("starter", [&] { return vx::Process::start(o); });
        auto r = task.get();
        if (!r) return 2;
        child = std::move(*r);
    } else {
        child = vx::Process::start(o);
    }
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    if (from_pool) {
        while (vx::task_pool_stats().threads != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::printf("retired\n");
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

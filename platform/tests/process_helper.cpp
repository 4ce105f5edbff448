// Test helper of platform_process_test: starts a child through vx::Process,
// prints the child's pid, then waits to be killed, so the test can check that
// the child dies with its parent. "pool" starts the child from a task-pool
// thread and lets that thread retire first: the child must survive that, and
// shows it by answering a line after the thread is gone (it then becomes a
// sleep that reads no more input).
// "nobody" (run as root) turns itself into uid 65534 and echoes stdin lines,
// a process of another user that shows by its answers that it still runs.
#include "vx/process.h"
#include "vx/task.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int serve_as_nobody() {
    const pid_t parent = ::getppid();
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::perror("dropping to uid 65534");
        return 3;
    }
    // The change of user cleared the parent-death signal: arm it again.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 4;
    std::printf("uid %u\n", static_cast<unsigned>(::getuid()));
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "nobody") == 0) return serve_as_nobody();
    const bool from_pool = argc > 1 && std::strcmp(argv[1], "pool") == 0;
    vx::ProcessOptions o;
    o.argv = {"/bin/sleep", "100"};
    o.stdout_to = vx::Output::null();
    o.stderr_to = vx::Output::null();
    std::expected<vx::Process, std::string> child;
    pid_t starter = 0;
    if (from_pool) {
        o.argv = {"/bin/sh", "-c", "read line; echo \"$line\"; exec /bin/sleep 100"};
        o.stdin_mode = vx::StdinMode::Pipe;
        o.stdout_to = vx::Output::pipe();
        vx::set_task_pool_idle_timeout(std::chrono::milliseconds(20));
        auto task = vx::spawn("starter", [&] {
            starter = ::gettid();
            return vx::Process::start(o);
        });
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
        // Gone from the pool, then from the kernel: a death signal tied to
        // that thread has been sent by now.
        const std::string task_dir = "/proc/self/task/" + std::to_string(starter);
        while (vx::task_pool_stats().threads != 0 || ::access(task_dir.c_str(), F_OK) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!child->write_all("alive\n") || child->read_line() != "alive") {
            std::printf("no answer\n");
            std::fflush(stdout);
            return 5;
        }
        std::printf("retired\n");
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// open_with_default_handler: xdg-open (or gio open) started with posix_spawn
// in a new session, every inherited descriptor above stderr closed, reaped by
// a detached thread so no zombie stays behind.
#include "vx/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

// The launcher is searched for on PATH, given the target as a single argument without a shell, and
// spawned with this process's environment. Success means only that the launcher started: its exit
// status is collected in the background and discarded.
extern char** environ;

namespace vx {

namespace {

// Returns the first executable match, or an empty string. For "/a::/b" it tries /a, skips the
// empty entry instead of reading it as the current folder, then tries /b, where the missing colon
// ends the loop.
std::string find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

std::expected<void, std::string> open_with_default_handler(const std::string& target) {
    std::vector<std::string> argv;
    if (std::string xdg = find_on_path("xdg-open"); !xdg.empty())
        argv = {xdg, target};
    else if (std::string gio = find_on_path("gio"); !gio.empty())
        argv = {gio, "open", target};
    else
        return std::unexpected(std::string("no default handler (xdg-open or gio) is installed"));
    // These pointers refer into the strings of argv, which must stay unchanged until the spawn;
    // the list has to end with a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // pid is captured by value because the thread can outlive this call.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace vx

// Process entry of the studio. The shell (window, UI server) is built on top
// of this; for now it sets up logging and tells where it would keep its data.
#include "vx/app/version.h"
#include "vx/log.h"

#include <fmt/format.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

static fs::path executable_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fs::current_path();
    return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

int main(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    const char* home = std::getenv("VEXLUME_HOME");
    fs::path data_home = home ? fs::path(home) : executable_dir();
    fmt::print("{} {}\ndata home: {}\n", vx::app::kProductName, vx::app::kVersion,
               data_home.string());
    return 0;
}

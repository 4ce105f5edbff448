// Process entry of the studio. The shell (window, UI server) is built on top
// of this; for now it runs the first start-up steps (logging, single-instance
// guard, data-home redirect, stale worker clean-up) and tells where it keeps
// its data. VEXLUME_HOLD_STDIN=1 keeps it running until stdin closes.
#include "vx/app/bootstrap.h"
#include "vx/app/shell_messages.h"
#include "vx/app/single_instance.h"
#include "vx/app/stale_workers.h"
#include "vx/app/version.h"
#include "vx/log.h"
#include "vx/paths.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

int main(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);
    vx::log::install_app_logger();
    if (!vx::app::acquire_single_instance()) {
        VX_WARN("vexlume", vx::app::msg::kAlreadyRunning);
        return 0;
    }
    vx::paths::apply_data_home_setting(vx::app::kernel_db_path());
    if (std::size_t n = vx::app::kill_stale_workers(); n > 0)
        VX_WARN("vexlume", vx::app::msg::kStaleWorkersAtStart, n);

    fs::path data_home = vx::paths::data_home_dir();
    fmt::print("{} {}\ndata home: {}\n", vx::app::kProductName, vx::app::kVersion,
               data_home.string());
    std::fflush(stdout);
    // Stands in for the shell's event loop in process tests until the shell exists.
    if (const char* hold = std::getenv("VEXLUME_HOLD_STDIN"); hold && std::string_view(hold) == "1")
        while (std::fgetc(stdin) != EOF) {
        }
    return 0;
}

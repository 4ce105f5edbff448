// Process entry of the studio: --help and --version answer and end at once;
// otherwise the start-up sequence (browser data folder, logging,
// single-instance guard, the descriptor limit, the previous version's folders beside the
// program, data-home redirect, kernel, the bundled workers and
// samples into the data home, dispatcher) and then the desktop shell: the UI
// server and the window "main", or with --headless only the server, whose URL
// (with its launch token) goes to stdout; the MCP endpoint line follows in
// both modes. Stale workers are cleaned up in the background after that. A second headless start prints a fresh
// link that the running instance hands it, then gives way.
// VEXLUME_HOLD_STDIN=1 ends the program when stdin closes (the window is
// closed through its close handling first).
#include "vx/shell/bootstrap.h"
#include "vx/shell/bundled.h"
#include "vx/dispatch/dispatch.h"
#include "vx/shell/shell_messages.h"
#include "vx/shell/single_instance.h"
#include "vx/desktop/desktop_shell.h"
#include "vx/desktop/instance_link.h"
#include "vx/ui/ui_messages.h"
#include "vx/shell/version.h"
#include "vx/fd_limit.h"
#include "vx/http/server.h"
#include "vx/kernel/data_home.h"
#include "vx/log.h"
#include "vx/mcp/config.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/updater/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <variant>

namespace fs = std::filesystem;

namespace {

// The web view's storage folder: ".webview2" beside the executable unless set.
void set_browser_data_folder() {
    if (std::getenv("WEBVIEW2_USER_DATA_FOLDER")) return;
    fs::path exe = vx::paths::executable_path();
    if (exe.empty() || !exe.has_parent_path()) return;
    ::setenv("WEBVIEW2_USER_DATA_FOLDER", (exe.parent_path() / ".webview2").c_str(), 1);
}

bool has_flag(int argc, char** argv, std::string_view a, std::string_view b = {}) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && (argv[i] == a || (!b.empty() && argv[i] == b))) return true;
    return false;
}

// The soft descriptor limit raised to the hard one before any server starts,
// and the figures the connection caps come from, logged once.
void log_fd_limit() {
    const vx::FdLimit& fds = vx::raise_fd_limit();
    auto shown = [](std::uint64_t v) { return v == vx::kNoFdLimit ? std::string("unlimited") : std::to_string(v); };
    if (!fds.error.empty()) VX_WARN("vexlume", vx::app::msg::kFdLimitKept, fds.error);
    VX_INFO("vexlume", vx::app::msg::kFdLimit, shown(fds.soft), shown(fds.before), shown(fds.hard),
            vx::http::connection_limit());
}

}  // namespace

int main(int argc, char** argv) {
    if (has_flag(argc, argv, "--help", "-h")) {
        fmt::print(vx::app::msg::kUsage, vx::app::kProductName, vx::app::kVersion);
        return 0;
    }
    if (has_flag(argc, argv, "--version")) {
        fmt::print("{} {}\n", vx::app::kProductName, vx::app::kVersion);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    set_browser_data_folder();
    vx::log::install_app_logger();
    const bool headless = vx::app::ui::has_headless_flag(argc, argv);
    if (!vx::app::acquire_single_instance()) {
        VX_WARN("vexlume", vx::app::msg::kAlreadyRunning);
        // Headless, the running instance hands out a fresh link to its studio.
        if (auto socket = headless ? vx::app::ui::link_socket_path() : std::nullopt)
            if (auto link = vx::app::ui::request_fresh_link(*socket, std::chrono::seconds(5))) {
                fmt::print(vx::app::ui::msg::kHeadlessUrl, *link);
                fmt::print("\n");
                std::fflush(stdout);
            }
        fmt::print(stderr, "{}\n", vx::app::msg::kAlreadyRunning);
        return 0;
    }
    log_fd_limit();
    // What the last update left beside the program (the previous version,
    // an install stopped half way, which may hold the user's folders until
    // they are moved back) is cleared first, in every mode.
    if (const fs::path exe = vx::paths::executable_path(); !exe.empty())
        if (auto notice = vx::updater::remove_update_leftovers(vx::updater::installation_of(exe))) {
            fmt::print(stderr, "{}\n", *notice);
            vx::kernel::set_start_notice(std::move(*notice));
        }
    vx::paths::apply_data_home_setting(vx::app::kernel_db_path());
    vx::kernel::Kernel kernel = vx::app::bootstrap_kernel_or_exit();
    const vx::mcp::McpConfig mcp_config = vx::mcp::load_mcp_config(kernel);
    auto endpoint = vx::mcp::publish_mcp_endpoint(mcp_config);
    if (std::holds_alternative<vx::mcp::LiveInstance>(endpoint)) {
        VX_WARN("vexlume", vx::mcp::msg::kLiveInstance);
        return 0;
    }
    vx::app::install_bundled_items();
    vx::app::start_dispatcher(kernel);

    fmt::print("{} {}\ndata home: {}\n", vx::app::kProductName, vx::app::kVersion,
               vx::paths::data_home_dir().string());
    std::fflush(stdout);

    vx::app::ui::ShellOptions options;
    options.headless = headless;
    const char* hold = std::getenv("VEXLUME_HOLD_STDIN");
    options.end_on_stdin_eof = hold && std::string_view(hold) == "1";
    std::string mcp_line, discovery_line;
    if (auto* published = std::get_if<vx::mcp::Published>(&endpoint)) {
        const std::string shown = published->config.host == "0.0.0.0" ? "127.0.0.1" : published->config.host;
        mcp_line = fmt::format(vx::mcp::msg::kHeadlessEndpoint,
                               fmt::format("http://{}:{}/mcp", shown, published->listener->port()));
        if (auto path = vx::mcp::mcp_discovery_path(); path && mcp_config.port != 0)
            discovery_line = fmt::format(vx::mcp::msg::kHeadlessDiscovery, path->string());
        options.mcp = std::move(*published);
    }
    options.on_server_ready = [headless, mcp_line, discovery_line](const vx::app::ui::UiServer& server) {
        if (headless) {
            fmt::print(vx::app::ui::msg::kHeadlessUrl, server.start_url());
            fmt::print("\n");
        }
        for (const auto& line : {mcp_line, discovery_line})
            if (!line.empty()) fmt::print("{}\n", line);
        std::fflush(stdout);
    };
    return vx::app::ui::run_shell(kernel, std::move(options));
}

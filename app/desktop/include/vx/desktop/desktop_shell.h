// The desktop shell around the UI server: builds the application context on
// a thread with an 8 MiB stack, starts the server, creates the window "main"
// hidden (unless headless), runs the set-up hook and then the main loop on
// the calling (main) thread until the application ends.
#pragma once

#include "vx/ui/app_context.h"
#include "vx/ui/ui_server.h"
#include "vx/window/window.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/endpoint.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::ui {

// What start-up hands the set-up hook.
struct SetupInputs {
    // The endpoint start-up published (token, bound listener, allow list);
    // empty when the program runs without MCP.
    std::optional<vx::mcp::Published> mcp;
    kernel::Kernel kernel;
    bool headless = false;
};

struct ShellOptions {
    bool headless = false;
    // Handed to the set-up hook, which starts the MCP server on it.
    std::optional<vx::mcp::Published> mcp;
    // The application ends when standard input closes (the window is asked
    // to close first, through its close handling). For tests and scripts.
    bool end_on_stdin_eof = false;
    // Called once the server listens (headless: before the loop starts).
    std::function<void(const UiServer&)> on_server_ready;
    // Replaces the set-up hook's background work (tests).
    std::function<void(SetupInputs&)> background;
    // The window "main" exists (not yet shown).
    std::function<void(desktop::Window&)> on_window_created;
    // The page's bridge reported the page's first content painted.
    std::function<void(const std::string& title)> on_page_ready;
    // The window was mapped.
    std::function<void()> on_window_mapped;
};

// The handler of the main window's close requests: true keeps it open.
bool on_main_window_close_requested();

// The set-up hook: starts the background work of the process (the MCP server,
// the ffmpeg setting load and the housekeeping; `background` replaces them when
// set), then shows `main` and attaches the close handling unless headless.
// Main thread.
void setup_app(SetupInputs inputs, desktop::Window* main, const std::function<void(SetupInputs&)>& background = {});

// Builds the context on its own 8 MiB-stack thread; the failure text when the
// thread cannot be created or the context fails.
std::expected<AppContext, std::string> build_app_context_on_thread();

// Runs the shell until the application ends and answers the process exit code
// (0 after a normal end; 101 when the shell cannot be built or run).
int run_shell(const kernel::Kernel& kernel, ShellOptions options);

// "--headless" among the arguments, the program name included, exactly.
bool has_headless_flag(int argc, char** argv);

}  // namespace vx::app::ui

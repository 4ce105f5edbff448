// The window under xvfb-run: the real program maps its window, the page loads
// and reports back through the bridge, the MCP line is printed, and closing
// ends it with exit code 0;
// in this process, a close the updater takes over keeps the window open.
#include "process_util.h"
#include "vx/desktop/close_hook.h"
#include "vx/desktop/desktop_shell.h"
#include "vx/ui/ui_messages.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

using namespace std::chrono;

namespace {

bool log_shows(const std::filesystem::path& log, const std::string& text) {
    return vx::testing::wait_until([&] { return vx::testing::read_file(log).find(text) != std::string::npos; });
}

}  // namespace

TEST(Window, MapsLoadsThePageAndClosesCleanly) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    vx::testing::TestHome home;
    auto log = home.appdata() / "vexlume" / "logs" / "app.log";
    vx::Process p = start_vexlume({});
    ASSERT_TRUE(p.valid());
    EXPECT_TRUE(log_shows(log, std::string(vx::app::ui::msg::kWindowMapped)))
        << vx::testing::read_file(log) << p.take_stderr();
    EXPECT_TRUE(log_shows(log, fmt::format(vx::app::ui::msg::kPageReady, "Brindlewick 栖岚作坊")))
        << vx::testing::read_file(log) << p.take_stderr();
    // The window mode names the MCP endpoint for agents too, and no studio link.
    std::string out;
    while (out.find("\nMCP: http://127.0.0.1:") == std::string::npos) {
        auto line = p.read_line(vx::testing::work_deadline());
        ASSERT_TRUE(line) << out;
        out += "\n" + *line;
    }
    EXPECT_EQ(out.find("UI: "), std::string::npos) << out;
    p.close_stdin();
    auto status = p.wait(vx::testing::work_deadline());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->describe() << p.take_stderr();
}

// In this process: a close request that the updater takes over keeps the
// window open; the next one, let through, ends the shell with code 0.
TEST(Window, CloseGoesThroughTheUpdaterHook) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    vx::testing::TestHome home;
    std::atomic<int> asked{0};
    vx::desktop::Window* window = nullptr;
    bool stayed_open = false;
    std::atomic<bool> once{false};
    vx::app::ui::ShellOptions o;
    // Set after the shell's own start-up has installed the updater's decision.
    o.background = [&](vx::app::ui::SetupInputs&) {
        vx::app::set_close_interceptor([&] { return ++asked == 1; });  // the first close: an update installs
    };
    o.on_window_created = [&](vx::desktop::Window& w) { window = &w; };
    o.on_page_ready = [&](const std::string&) {
        if (once.exchange(true)) return;
        vx::desktop::post_to_main([&] {
            window->request_close();
            stayed_open = !window->closed();
            window->request_close();
        });
    };
    EXPECT_EQ(vx::app::ui::run_shell(vx::kernel::Kernel{}, std::move(o)), 0);
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(asked.load(), 2);
    vx::app::set_close_interceptor({});
}

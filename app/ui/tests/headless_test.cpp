// `vexlume --headless` as a real process: it prints the UI address with its
// path prefix and launch token, serves the page and commands to a client that
// exchanged the token, refuses one that did not, and ends cleanly when told to.
#include "process_util.h"
#include "vx/http/test_client.h"
#include "vx/ui/ui_server.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>


using namespace std::chrono;

TEST(Headless, PrintsTheAddressAndServesThePage) {
    vx::testing::TestHome home;
    vx::Process p = start_vexlume({"--headless"});
    ASSERT_TRUE(p.valid());
    // "UI: http://127.0.0.1:<port>/<32 hex digits>/?token=<64 hex digits>"
    const std::string prefix = "UI: http://127.0.0.1:";
    std::string line;
    while (true) {
        auto l = p.read_line(vx::testing::work_deadline());
        ASSERT_TRUE(l) << "no UI line; stderr: " << p.take_stderr();
        line = *l;
        if (line.starts_with(prefix)) break;
    }
    size_t slash = line.find('/', prefix.size());
    ASSERT_NE(slash, std::string::npos) << line;
    auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    std::string token_path = line.substr(slash);
    ASSERT_EQ(token_path.size(), 33u + 8u + 64u) << line;
    std::string path_prefix = token_path.substr(0, 33);
    EXPECT_EQ(token_path.substr(33, 8), "/?token=") << line;
    EXPECT_EQ(token_path.find_first_not_of("0123456789abcdef", 1), 33u) << line;
    EXPECT_EQ(token_path.find_first_not_of("0123456789abcdef", 41), std::string::npos) << line;
    vx::http::testing::Client c(port);
    EXPECT_EQ(c.get(path_prefix + "/index.html")->status, 403u);
    auto exchanged = c.get(token_path);
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(exchanged->status, 303u);
    const std::string& set = *exchanged->field("Set-Cookie");
    vx::http::Fields h{{"Cookie", set.substr(0, set.find(';'))}};
    auto page = c.get(path_prefix + "/", h);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_NE(page->body.find(path_prefix + std::string(vx::app::ui::kBridgePath)), std::string::npos);
    std::string mark = "name=\"vexlume-page\" content=\"";
    size_t at = page->body.find(mark);
    ASSERT_NE(at, std::string::npos);
    h.push_back({std::string(vx::app::ui::kPageHeader), page->body.substr(at + mark.size(), 64)});
    auto version = c.request("POST", path_prefix + "/invoke/plugin:app%7Cversion", h, "{}");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "\"0.1.7\"");
    // A program command reaches the real dispatcher.
    auto info = c.request("POST", path_prefix + "/invoke/data_home_info", h, "{}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200u) << info->body;
    EXPECT_NE(info->body.find(home.data_home().string()), std::string::npos) << info->body;
    auto unknown = c.request("POST", path_prefix + "/invoke/no_such_command", h, "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400u);
    EXPECT_EQ(unknown->body, "\"Command no_such_command not found\"");

    p.close_stdin();
    auto status = p.wait(vx::testing::work_deadline());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->describe();
}

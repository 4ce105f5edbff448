// `vexlume --headless` as a real process: it prints the UI address with its
// launch token, serves the page and commands to a client that exchanged the
// token, refuses one that did not, and ends cleanly when told to.
#include "process_util.h"
#include "vx/ui/ui_server.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>
#include <httplib.h>


using namespace std::chrono;

TEST(Headless, PrintsTheAddressAndServesThePage) {
    vx::testing::TestHome home;
    vx::Process p = start_vexlume({"--headless"});
    ASSERT_TRUE(p.valid());
    // "UI: http://127.0.0.1:<port>/?token=<64 hex digits>"
    const std::string prefix = "UI: http://127.0.0.1:";
    std::string line;
    while (true) {
        auto l = p.read_line(vx::deadline_after(seconds(60)));
        ASSERT_TRUE(l) << "no UI line; stderr: " << p.take_stderr();
        line = *l;
        if (line.starts_with(prefix)) break;
    }
    size_t slash = line.find('/', prefix.size());
    ASSERT_NE(slash, std::string::npos) << line;
    int port = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
    std::string token_path = line.substr(slash);
    ASSERT_TRUE(token_path.starts_with("/?token=")) << line;
    EXPECT_EQ(token_path.size(), 8u + 64u) << line;
    EXPECT_EQ(token_path.find_first_not_of("0123456789abcdef", 8), std::string::npos) << line;
    httplib::Client c("127.0.0.1", port);
    EXPECT_EQ(c.Get("/index.html")->status, 403);
    auto exchanged = c.Get(token_path);
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(exchanged->status, 303);
    std::string set = exchanged->get_header_value("Set-Cookie");
    httplib::Headers h{{"Cookie", set.substr(0, set.find(';'))}};
    auto page = c.Get("/", h);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(std::string(vx::app::ui::kBridgePath)), std::string::npos);
    auto version = c.Post("/invoke/plugin:app%7Cversion", h, "{}", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "\"0.1.7\"");
    // A program command reaches the real dispatcher.
    auto info = c.Post("/invoke/data_home_info", h, "{}", "application/json");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200) << info->body;
    EXPECT_NE(info->body.find(home.data_home().string()), std::string::npos) << info->body;

    p.close_stdin();
    auto status = p.wait(vx::deadline_after(seconds(30)));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->describe();
}

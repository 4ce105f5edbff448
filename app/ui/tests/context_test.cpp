// The application context's fixed values, the stand-in front end, the icon,
// and the start-up flag rule.
#include "vx/ui/app_context.h"
#include "vx/desktop/desktop_shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vx::app::ui;

TEST(AppContext, FixedValues) {
    AppContext c = build_app_context();
    EXPECT_EQ(c.product_name, "Brindlewick");
    EXPECT_EQ(c.version, "0.1.7");
    EXPECT_EQ(c.identifier, "com.vexlume.studio");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Brindlewick 栖岚作坊");
    EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1600, 1000));
    EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(1200, 700));
    EXPECT_FALSE(c.window.visible);
    // The default is three adjacent literals joined into one string, 91 + 74 + 37 characters, so a
    // space lost at a join changes the length.
    EXPECT_EQ(c.window.browser_args.size(), 202u);
    // A build without the updater options carries no endpoint and no key;
    // the test overrides show through.
    EXPECT_EQ(vx::json::write(c.updater["endpoints"]), "[]");
    EXPECT_EQ(c.updater["pubkey"], "");
    ::setenv("VEXLUME_UPDATE_ENDPOINT", "https://updates.example.com/download/latest.json", 1);
    // The variable is read while a context is built, so it must be set before this call; `c`,
    // built earlier, keeps its empty list.
    const AppContext configured = build_app_context();
    ::unsetenv("VEXLUME_UPDATE_ENDPOINT");
    // The variable holds one bare URL, which becomes a one-element array.
    EXPECT_EQ(vx::json::write(configured.updater["endpoints"]), R"(["https://updates.example.com/download/latest.json"])");
    EXPECT_EQ(configured.updater["dangerousInsecureTransportProtocol"], false);
    // 256 x 256 pixels at 4 bytes each.
    EXPECT_EQ(c.icon_rgba.size(), 262144u);
    // Whatever front end is built in, it has the page.
    ASSERT_NE(c.assets.find("/index.html"), nullptr);
    EXPECT_TRUE(c.assets.get("/index.html"));
    // An empty path stands for the page. The assertion on find() above ends the test first if the
    // page is absent, so the pointer is not null here.
    EXPECT_EQ(c.assets.resolve("")->path, "/index.html");
}

// The table's edge rows: "clip.MP4" shows that the extension's case does not matter, and
// "dir.v/file" that a dot in a directory name does not start an extension.
TEST(AppContext, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {{"/index.html", "text/html"}, {"/assets/a.js", "text/javascript"}, {"/assets/a.css", "text/css"},
                 {"/x/clip.MP4", "video/mp4"}, {"a.wav", "audio/wav"},              {"noext", "application/octet-stream"},
                 {"dir.v/file", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.type) << c.path;
}

TEST(StartUp, HeadlessFlagIsExact) {
    struct Case {
        std::vector<std::string> args;
        bool headless;
    } cases[] = {
        {{"vexlume"}, false},
        {{"vexlume", "--headless"}, true},
        {{"vexlume", "--HEADLESS"}, false},
        {{"vexlume", "--headless=1"}, false},
        {{"vexlume", "-headless"}, false},
        {{"vexlume", "x", "--headless", "--headless"}, true},
        {{"--headless"}, true},  // the program name counts too
    };
    // Not const, because argv needs a mutable `char*` from data(). The pointers refer into
    // `c.args`, which must stay unchanged until the call returns.
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        // `argv` has no closing null entry here, so the count is the only bound on the scan.
        EXPECT_EQ(has_headless_flag(static_cast<int>(argv.size()), argv.data()), c.headless) << c.args.back();
    }
}

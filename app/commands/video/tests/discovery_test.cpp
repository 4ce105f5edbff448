// ffmpeg discovery with fake programs on PATH, the probe cache, the saved
// path and its command against a real kernel database, and the plugin.
#include "vx/ffmpeg/discovery.h"
#include "vx/plugins/ffmpeg.h"
#include "vx/testing/scoped_env.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace vx::app::ffmpeg;

namespace {
// Writes a shell script that prints first_line whatever arguments it gets, which is enough to
// answer a version query. The line sits in single quotes, so it must not contain one. Calling this
// again on the same path replaces the program's answer.
void fake_program(const fs::path& p, const std::string& first_line) {
    fs::create_directories(p.parent_path());
    vx::testing::write_file(p, "#!/bin/sh\necho '" + first_line + "'\n");
    fs::permissions(p, fs::perms::owner_all);
}
}  // namespace

TEST(Discovery, PathOrderVersionsAndTheCache) {
    vx::testing::TestHome home;
    auto one = home.root() / "one", two = home.root() / "two";
    fake_program(one / "ffmpeg", "ffmpeg version 6.1.1 Copyright");
    fake_program(two / "ffmpeg", "ffmpeg version 9.9");
    fake_program(two / "ffprobe", "ffprobe version 6.1.1-x Copyright");
    // The doubled colon leaves an empty PATH entry between the two folders, which the search has
    // to get past to reach ffprobe in the second.
    vx::testing::ScopedEnv path("PATH", one.string() + "::" + two.string());
    // Both spellings are cleared because the variable is matched in any letter case, and a value
    // set outside would win over PATH.
    vx::testing::ScopedEnv var("FFMPEG_PATH", std::nullopt);
    vx::testing::ScopedEnv var2("ffmpeg_path", std::nullopt);
    set_saved_ffmpeg_path(home.root() / "missing" / "ffmpeg");  // passed over: not there
    EXPECT_EQ(resolve_ffmpeg_path(), one / "ffmpeg");
    EXPECT_EQ(ffprobe_exe(), two / "ffprobe");  // not beside ffmpeg: from PATH
    auto p = probe_ffmpeg_cached();
    EXPECT_EQ(vx::to_json_value(p).dump(),
              vx::Json({{"found", true}, {"path", (one / "ffmpeg").string()}, {"version", "6.1.1"},
                        {"probe_path", (two / "ffprobe").string()}, {"probe_version", "6.1.1-x"}})
                  .dump());
    fake_program(one / "ffmpeg", "ffmpeg version");  // shorter than the prefix: no version
    EXPECT_EQ(probe_ffmpeg_cached(), p);              // cached until the saved path changes
    // Setting the saved path, even to nothing, drops the cached probe, so the rewritten program is
    // now read and yields no version.
    set_saved_ffmpeg_path(std::nullopt);
    EXPECT_EQ(probe_ffmpeg_cached().version, std::nullopt);
    {
        vx::testing::ScopedEnv v("FFmpeg_Path", (home.root() / "nowhere").string());  // any letter case, not checked
        EXPECT_EQ(resolve_ffmpeg_path(), home.root() / "nowhere");
        EXPECT_EQ(ffmpeg_exe().argv, std::vector<std::string>{(home.root() / "nowhere").string()});
    }
    // The cached result outlives this test's home folder, so it is dropped before other tests run.
    invalidate_ffmpeg_probe();
}

TEST(Discovery, SetFfmpegPathStoresTrimmedAndClears) {
    vx::testing::TestHome home;
    vx::kernel::Kernel none;
    // A kernel that was never initialised has no database, and the command reports that as an
    // error.
    EXPECT_EQ(vx::app::ffmpeg::commands::set_ffmpeg_path(none, "/x").error(), "Database not available");
    vx::testing::write_file(home.root() / "k.toml", "[db]\npath = \"" + (home.root() / "k.db").string() + "\"\n");
    vx::kernel::Kernel k;
    auto init = k.init(home.root() / "k.toml");
    ASSERT_TRUE(init) << init.error().display();
    ASSERT_TRUE(k.db());
    ASSERT_TRUE(vx::app::ffmpeg::commands::set_ffmpeg_path(k, "  /opt/ff/ffmpeg \n"));
    EXPECT_EQ(saved_ffmpeg_path(), fs::path("/opt/ff/ffmpeg"));
    // Clearing the value in memory first means that the path found after loading can only have
    // come from the database.
    set_saved_ffmpeg_path(std::nullopt);
    load_ffmpeg_setting(k, std::chrono::milliseconds(0));
    EXPECT_EQ(saved_ffmpeg_path(), fs::path("/opt/ff/ffmpeg"));
    // A blank path clears the setting in memory, and the reload below shows that the stored value
    // does not come back.
    ASSERT_TRUE(vx::app::ffmpeg::commands::set_ffmpeg_path(k, "   "));
    EXPECT_EQ(saved_ffmpeg_path(), std::nullopt);
    load_ffmpeg_setting(k, std::chrono::milliseconds(0));
    EXPECT_EQ(saved_ffmpeg_path(), std::nullopt);
    invalidate_ffmpeg_probe();
}

TEST(FfmpegPlugin, InitialisesAndRefusesComposition) {
    vx::plugins::FfmpegPlugin plugin;
    EXPECT_EQ(plugin.version(), "0.1.0");
    // This first call needs a real ffmpeg on the machine running the tests.
    EXPECT_TRUE(plugin.initialize());
    auto m = plugin.merge_videos({"a", "b", "c"}, "out.mp4", std::nullopt);
    EXPECT_EQ(m.error().display(), "Model inference failed: Video merging not yet implemented");
    auto c = plugin.composite_audio("v.mp4", "x", std::nullopt, std::nullopt);
    EXPECT_EQ(c.error().display(), "Model inference failed: Audio compositing not yet implemented");
    {
        vx::testing::TestHome home;
        // PATH names a folder that was never created, so the search finds no program.
        vx::testing::ScopedEnv path("PATH", (home.root() / "empty").string());
        auto r = plugin.initialize();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with("Plugin 'plugin-ffmpeg': FFmpeg not found: ")) << r.error().display();
    }
}

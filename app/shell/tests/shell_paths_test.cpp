// The data home's output layout and the path helpers, on real folders: the
// folder table, run folder look-up, safe names, user path checks, WAV names
// and lexical normalisation.
#include "vx/shell/output_dirs.h"
#include "vx/paths.h"
#include "vx/plugins/cosyvoice.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace fs = std::filesystem;
using vx::testing::TestHome;

namespace {
using Home = TestHome;
}  // namespace

// The folder named here is under the test's own root and is never created, so the paths must come
// from string work alone.
TEST(OutputDirs, FolderTableUnderTheDataHomeCreatesNothing) {
    Home home;
    const fs::path root = home.root() / "x";
    ::setenv("VEXLUME_HOME", root.c_str(), 1);
    // The variable changes after Home has set up its own data home, so the reset has to come
    // before the first path call below.
    vx::paths::testing::reset();
    const struct {
        fs::path got;
        fs::path want;
    } cases[] = {
        {vx::app::output_dir(), root / "output"},
        {vx::app::flow_output_dir(), root / "output" / "flow"},
        {vx::app::flow_tmp_dir(), root / "output" / "flow" / ".tmp"},
        {vx::app::uploads_dir(), root / "output" / "flow" / "uploads"},
        {vx::app::graphs_dir(), root / "output" / "flow" / "graphs"},
        {vx::app::voice_library_dir(), root / "output" / "voice_library"},
        // The speech engine names the same folder on its own.
        {vx::plugins::CosyVoicePlugin(vx::plugins::CosyVoicePlugin::default_params()).voice_library_dir(),
         root / "output" / "voice_library"},
        {vx::app::audio_utils_work_dir(), root / "cache" / "audio_utils_work"},
        {vx::app::transcribe_tmp_dir(), root / "cache" / "transcribe_tmp"},
        {vx::app::train_lora_exe_path(), root / "target" / "release" / "examples" / "train_lora"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // A look-up on a data home that does not exist yet finds nothing and reports no error. The
    // existence check comes last so that it covers the look-up, the plugin and every path in the
    // table.
    EXPECT_FALSE(vx::app::find_run_dir("run1"));
    EXPECT_FALSE(fs::exists(root));
}

// A run may sit in the flow folder or in its .tmp folder. "both" is in each, and the flow folder
// wins. "filed" is a plain file in the flow folder, so the look-up passes over it and takes the
// folder of that name in .tmp.
TEST(OutputDirs, FindRunDir) {
    Home home;
    const fs::path flow = home.data_home() / "output" / "flow";
    fs::create_directories(flow / "both");
    fs::create_directories(flow / ".tmp" / "both");
    fs::create_directories(flow / ".tmp" / "eph");
    vx::testing::write_file(flow / "filed", "not a folder");
    fs::create_directories(flow / ".tmp" / "filed");

    EXPECT_EQ(vx::app::find_run_dir("both"), flow / "both");
    EXPECT_EQ(vx::app::find_run_dir("eph"), flow / ".tmp" / "eph");
    EXPECT_EQ(vx::app::find_run_dir("filed"), flow / ".tmp" / "filed");
    // Only a single folder name is accepted: ".tmp/eph" is refused although that folder exists,
    // and "" or "." would otherwise give the flow folder itself. "missing" is well formed but
    // matches nothing.
    for (const char* bad : {"", ".", "..", ".tmp/eph", "a\\b", "c:d", "missing"})
        EXPECT_FALSE(vx::app::find_run_dir(bad)) << bad;
}

TEST(OutputDirs, SanitizeName) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"我的 声音 01", "我的 声音 01"},
        {"a/b.c:d\\e", "a_b_c_d_e"},
        {"   ", "_"},
        {"", "_"},
        {"  lead\t", "lead_"},
        {"Ünïcödé-name_ok", "Ünïcödé-name_ok"},
        {"٣ Ⅻ ½", "٣ Ⅻ ½"},   // numbers of other scripts and kinds
        {"a😀b", "a_b"},        // one character, one "_"
        {"x\xff" "y", "x_y"},  // a byte that is not UTF-8
    };
    // Outer spaces are dropped, but a tab is replaced: "  lead\t" becomes "lead_". Input with
    // nothing left becomes "_", so the result can always serve as a file name.
    for (const auto& c : cases) EXPECT_EQ(vx::app::sanitize_name(c.in), c.out) << c.in;
    // A voice folder name follows the same rule but stays empty when nothing is left.
    EXPECT_EQ(vx::app::sanitize_voice_name(" a/b "), "a_b");
    EXPECT_EQ(vx::app::sanitize_voice_name("   "), "");
}

TEST(OutputDirs, NowLocalStringUsesTheLocalZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    // Far east of UTC: the local date runs ahead of UTC for part of each day.
    ::setenv("TZ", "Etc/GMT-14", 1);
    ::tzset();
    const std::string s = vx::app::now_local_string();
    // The expected date is worked out without the local zone: POSIX zone names turn the sign
    // round, so Etc/GMT-14 is 14 hours ahead of UTC. At 11:00 UTC on the 1st, the shifted time
    // reads 01:00 on the 2nd.
    std::time_t t = std::time(nullptr) + 14 * 3600;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char want_date[16];
    std::strftime(want_date, sizeof want_date, "%Y-%m-%d", &utc);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << s;
    EXPECT_EQ(s.substr(0, 10), want_date);
    // The zone belongs to the whole process, so it is put back for later tests. The checks above
    // are EXPECT, which lets a failing run reach this point too.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(OutputDirs, ExistingAbsPath) {
    Home home;
    const fs::path dir = home.root() / "work";
    fs::create_directories(dir / "sub");
    vx::testing::write_file(dir / "clip.mp4", "x");
    const fs::path old_cwd = fs::current_path();
    // Relative input is resolved against the current folder, so "clip.mp4" can only be found from
    // here.
    fs::current_path(dir);

    EXPECT_FALSE(vx::app::existing_abs_path("   "));
    EXPECT_FALSE(vx::app::existing_abs_path(""));
    EXPECT_EQ(vx::app::existing_abs_path("clip.mp4"), dir / "clip.mp4");
    EXPECT_EQ(vx::app::existing_abs_path((dir / "sub" / ".." / "clip.mp4").string()), dir / "clip.mp4");
    // The literal spells the Windows prefix \\?\, which is stripped before the look-up. A folder
    // counts as existing just as a file does.
    EXPECT_EQ(vx::app::existing_abs_path("\\\\?\\" + (dir / "sub").string()), dir / "sub");
    EXPECT_FALSE(vx::app::existing_abs_path("nothing-here.mp4"));
    fs::current_path(old_cwd);
}

TEST(OutputDirs, NormalizePathIsLexical) {
    Home home;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home.root());
    const struct {
        const char* in;
        fs::path out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/../..", "/"},
        {"/a/b/", "/a/b"},
        {"rel/./x/..", home.root() / "rel"},
        {"/no/such/../thing", "/no/thing"},  // nothing needs to exist
    };
    // ".." at the root stays at the root, and a relative path is anchored at the current folder.
    // The path comparison tells "/a/b/" from "/a/b", so the dropped slash is really checked.
    for (const auto& c : cases) EXPECT_EQ(vx::paths::normalize_path(c.in), c.out) << c.in;
    fs::current_path(old_cwd);
}

TEST(OutputDirs, IsWavPath) {
    const struct {
        const char* path;
        bool wav;
    } cases[] = {
        {"take.WAV", true}, {"dir/a.b.wav", true}, {".wav", false},    {"a.wave", false},
        {"a.wav.txt", false}, {"noext", false},    {"dir/..", false}, {"a.Wav", true},
    };
    // Case is ignored and only the last extension counts. ".wav" is a bare file name without an
    // extension, so it is refused.
    for (const auto& c : cases) EXPECT_EQ(vx::app::is_wav_path(c.path), c.wav) << c.path;
}

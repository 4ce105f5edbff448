// The writing video commands on a full disk, through vxinvoke: the data home
// is a small file system of the test's own, filled up between commands.
// ffmpeg 5.1 exits 0 when its trailer did not fit, so the exit code alone
// would take a cut-short file for a finished one.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/json.h"
#include "vx/process.h"
#include "vx/testing/mounts.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vx::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr std::uint64_t kDisk = 6 << 20;
constexpr std::uint64_t kLeft = 8 << 10;

// A vxinvoke session, forked by the thread that sees the small disk (not by
// the spawner thread), so the program and its ffmpeg children see it too.
vx::Process session() {
    vx::ProcessOptions o;
    o.argv = {VX_VXINVOKE_EXE, "--session"};
    o.stdin_mode = vx::StdinMode::Pipe;
    o.via_spawner = false;
    auto p = vx::Process::start(std::move(o));
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
}

// One command and its reply line ("ok <json>" or "err <json text>").
std::string ask(vx::Process& s, const std::string& command, const Json& args) {
    EXPECT_TRUE(s.write_line(command + " " + vx::json::write(args)));
    return s.read_line(vx::testing::work_deadline()).value_or("<none>");
}

// Writes a filler file until only about `left` bytes of the disk are free.
void fill_up(const fs::path& disk, const fs::path& filler, std::uint64_t left) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(disk.c_str(), &v), 0);
    const std::uint64_t free = std::uint64_t(v.f_bavail) * v.f_frsize;
    ASSERT_GT(free, left);
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(4096, 'f');
    for (std::uint64_t n = 0; n + left < free; n += chunk.size()) out.write(chunk.data(), chunk.size());
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(FullDisk, AnOutputThatDidNotFitFailsAndLeavesTheFileBefore) {
    vx::testing::TestHome home;
    const fs::path source = home.root() / "source.mp4";
    auto made = vx::app::video::run_ffmpeg(
        {vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=4",
         "-f", "lavfi", "-i", "sine=f=440:r=48000:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest", source.string()});
    ASSERT_TRUE(made) << made.error().err;

    const fs::path disk = home.data_home();
    const fs::path clip = disk / "clips" / "black.mp4";
    const fs::path proxies = disk / "cache" / "proxy";
    const Json proxy_args = {{"input", source.string()}, {"maxWidth", 480}};
    auto mounted = vx::testing::with_small_filesystem(disk, kDisk, [&] {
        auto s = session();
        const Json small = {{"duration", 1}, {"output", clip.string()}, {"width", 160}, {"height", 90}, {"fps", 25}};
        const std::string first = ask(s, "make_black_clip", small);
        ASSERT_THAT(first, StartsWith("ok ")) << first;
        const std::string before = vx::testing::read_file(clip);
        ASSERT_THAT(ask(s, "probe_media", {{"path", clip.string()}}), StartsWith("ok "));

        fill_up(disk, disk / "filler", kLeft);
        Json large = small;
        large.update(Json{{"duration", 60}, {"width", 320}, {"height", 240}});
        const std::string over = ask(s, "make_black_clip", large);
        EXPECT_THAT(over, StartsWith("err ")) << over;
        EXPECT_THAT(over, HasSubstr("磁盘空间不足"));
        const std::string after = vx::testing::read_file(clip);
        EXPECT_TRUE(after == before) << "the clip of " << before.size() << " B is now " << after.size() << " B";
        EXPECT_THAT(names_in(clip.parent_path()), ::testing::ElementsAre("black.mp4"));

        const std::string full = ask(s, "ensure_video_proxy", proxy_args);
        EXPECT_THAT(full, StartsWith("err ")) << full;
        EXPECT_THAT(full, HasSubstr("磁盘空间不足"));
        EXPECT_THAT(names_in(proxies), ::testing::IsEmpty());

        // Room again, and a proxy cut short where the proxy goes, as a run
        // judged by its exit code alone left it: it is made again.
        fs::remove(disk / "filler");
        const fs::path planned = vx::app::video::proxy_path(source, 480);
        vx::testing::write_file(planned, std::string(8192, '\0'));
        const std::string roomy = ask(s, "ensure_video_proxy", proxy_args);
        ASSERT_THAT(roomy, StartsWith("ok ")) << roomy;
        const std::string proxy = vx::json::parse(roomy.substr(3))->get<std::string>();
        EXPECT_EQ(proxy, planned.string());
        const std::string info = ask(s, "probe_media", {{"path", proxy}});
        ASSERT_THAT(info, StartsWith("ok ")) << info;
        EXPECT_EQ((*vx::json::parse(info.substr(3)))["width"], 480);
        EXPECT_THAT(names_in(proxies), ::testing::ElementsAre(planned.filename().string()));

        s.close_stdin();
        (void)s.wait(vx::testing::work_deadline());
    });
    if (!mounted) GTEST_SKIP() << "no file system of the test's own: " << mounted.error();
}

// An output folder that turned read-only: the failure leads with the cause
// and names the file the caller asked for, not ffmpeg's listing of its
// inputs nor the hidden name it was given to write; the file before stays.
TEST(FullDisk, AReadOnlyFolderIsNamedWithTheOutput) {
    vx::testing::TestHome home;
    const fs::path disk = home.data_home();
    const fs::path clip = disk / "clips" / "old.mp4";
    auto mounted = vx::testing::with_small_filesystem(disk, kDisk, [&] {
        vx::testing::write_file(clip, "the clip before");
        ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
        auto s = session();
        const Json args = {{"duration", 1}, {"output", clip.string()}, {"width", 160}, {"height", 90}, {"fps", 25}};
        const std::string r = ask(s, "make_black_clip", args);
        ASSERT_THAT(r, StartsWith("err ")) << r;
        const std::string text = vx::json::parse(r.substr(4))->get<std::string>();
        EXPECT_THAT(text, StartsWith(fmt::format("生成黑屏片段失败: {}", clip.string()))) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr(".part-"))) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("Duration:"))) << text;
        EXPECT_EQ(vx::testing::read_file(clip), "the clip before");
        s.close_stdin();
        (void)s.wait(vx::testing::work_deadline());
    });
    if (!mounted) GTEST_SKIP() << "no file system of the test's own: " << mounted.error();
}

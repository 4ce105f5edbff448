// The shared run helper, escaping and input checks, against real ffmpeg runs.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/video/filter_escape.h"
#include "vx/video/media_input.h"
#include "vx/video/video_messages.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include <thread>

namespace fs = std::filesystem;
using namespace vx::app::video;
using vx::app::ffmpeg::ffmpeg_command;

namespace {
// Names only, not recursive and in no fixed order, so an exact comparison suits a folder with at
// most one entry. Throws when `dir` does not exist.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}
}  // namespace

TEST(FfmpegRun, SuccessRenamesTempOntoTargetAndReportsProgress) {
    vx::testing::TestHome home;
    // The file name starts with a dash, but the argument starts with the folder's path, so ffmpeg
    // does not read it as an option.
    fs::path out = home.root() / "-clip.mp4";
    std::vector<double> seen;
    RunOptions o;
    // The target is given twice, here and as the last argument: the helper needs to know which
    // file to put in place.
    o.output = out;
    o.on_progress = [&](double s) { seen.push_back(s); };
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=64x48:d=1",
                         "-pix_fmt", "yuv420p", out.string()},
                        o);
    ASSERT_TRUE(r) << r.error().err;
    EXPECT_TRUE(fs::is_regular_file(out));
    for (auto& f : files_in(home.root())) EXPECT_EQ(f.string().find(".part-"), std::string::npos) << f;
    ASSERT_FALSE(seen.empty());
    // Progress counts seconds of media, so the last report for a one-second clip is near 1.0.
    EXPECT_NEAR(seen.back(), 1.0, 0.2);
}

TEST(FfmpegRun, FailureLeavesNoFileAndKeepsStderr) {
    vx::testing::TestHome home;
    // A folder used for nothing else, so whatever is found in it afterwards was left by the run.
    fs::path dir = home.root() / "out";
    fs::create_directory(dir);
    fs::path out = dir / "bad.mp4";
    RunOptions o;
    o.output = out;
    // No -v error here, unlike the other runs: ffmpeg prints its version banner first, and the
    // check on the first 200 characters needs that banner to mean anything.
    auto r = run_ffmpeg({ffmpeg_command(), "-y", "-f", "lavfi", "-i", "nosuchsource", out.string()}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::Failed);
    EXPECT_FALSE(stderr_tail(r.error().err).empty());
    // The cause leads the text that callers cut short, not the version banner.
    EXPECT_NE(r.error().err.substr(0, 200).find("nosuchsource"), std::string::npos) << r.error().err;
    EXPECT_TRUE(files_in(dir).empty());
}

// ffmpeg exits 0 here, yet the file holds no picture: the run fails and
// the file that was there stays.
TEST(FfmpegRun, AnOutputWithoutTheStreamAskedForKeepsTheFileBefore) {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "out";
    fs::create_directory(dir);
    fs::path out = dir / "clip.mp4";
    // Plain text is enough for the earlier file; it only has to be recognised byte for byte
    // afterwards.
    vx::testing::write_file(out, "the clip before");
    RunOptions o;
    o.output = out;
    o.expect = OutputStreams::Video;
    // Sound alone is a valid mp4, so only the `expect` setting turns this into BadOutput.
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5", out.string()}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::BadOutput);
    EXPECT_EQ(r.error().detail, msg::kOutputNoVideo);
    EXPECT_EQ(vx::testing::read_file(out), "the clip before");
    // The exact list proves two things: the old file is still there and no temporary one is beside
    // it.
    EXPECT_EQ(files_in(dir), std::vector<fs::path>{"clip.mp4"});
}

// Cancels from inside the progress callback, so the stop is known to hit a running process, then
// checks how fast the call returned, which error kind it gave and that neither target nor
// temporary file remains.
TEST(FfmpegRun, StopKillsTheRunAndRemovesPartialOutput) {
    vx::testing::TestHome home;
    fs::path out = home.root() / "long.mkv";
    std::stop_source stop;
    RunOptions o;
    o.output = out;
    o.stop = stop.get_token();
    std::chrono::steady_clock::time_point asked;
    o.on_progress = [&](double) {  // stopped once it runs
        // Keeps the time of the first request, though reports may still come in before the process
        // ends.
        if (!stop.stop_requested()) asked = std::chrono::steady_clock::now();
        stop.request_stop();
    };
    // An hour of input read at its own rate: only the stop ends it within the test's time.
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-y", "-re", "-f", "lavfi", "-i",
                         "testsrc2=s=64x48:d=3600", out.string()},
                        o);
    // Measured before the other checks, so their time is not counted.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, vx::testing::scaled(std::chrono::seconds(10)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(out));
    for (auto& f : files_in(home.root())) EXPECT_EQ(f.string().find(".part-"), std::string::npos) << f;
}

// Two ends that are not ffmpeg's own failure. -re holds the 60 s source to real time, so the 300
// ms limit must end it; a program that does not exist never starts, and gets its own kind instead
// of Failed.
TEST(FfmpegRun, WatchdogStopsAHangingRunAndStartFailureIsReported) {
    RunOptions o;
    o.time_limit = std::chrono::milliseconds(300);
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=d=60", "-f", "null", "-"}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::TimedOut);
    auto s = run_ffmpeg({"/nonexistent/ffmpeg", "-version"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, RunError::Kind::StartFailed);
}

TEST(FilterEscape, HostileTextStaysOneDrawtextValue) {
    // A value with every separator: rendered through drawtext's option and the
    // graph parser, ffmpeg must accept the graph as one filter.
    const std::string hostile = "a'b:c;d,e[f]g\\h";
    // Escaping has two layers. This one guards quote and colon, which separate a filter's options;
    // the next guards comma, semicolon and brackets, which separate filters and their links.
    EXPECT_EQ(filter_option_escape("a'b:c"), "a\\'b\\:c");
    EXPECT_EQ(filter_graph_escape("a,b;c[d]"), "a\\,b\\;c\\[d\\]");
    // filter_value is used for a plain word and for the hostile text alike. expansion=none stops
    // drawtext from interpreting the text after the parsers are done with it.
    std::string graph = "color=c=black:s=64x48:d=0.1,drawbox=color=" + filter_value("red") +
                        ",drawtext=expansion=none:text=" + filter_value(hostile) + ":fontcolor=white";
    auto r = run_ffmpeg({ffmpeg_command(), "-v", "error", "-f", "lavfi", "-i", graph, "-f", "null", "-"});
    // drawtext is missing from some ffmpeg builds. The two string checks above have run by then;
    // the rest of the test is skipped.
    if (!r && r.error().err.find("No such filter: 'drawtext'") != std::string::npos) GTEST_SKIP();
    EXPECT_TRUE(r) << (r ? "" : r.error().err);
    // Unescaped, the same text breaks the graph.
    auto bad = run_ffmpeg({ffmpeg_command(), "-v", "error", "-f", "lavfi", "-i",
                           "color=c=black:s=64x48:d=0.1,drawtext=text=" + hostile, "-f", "null", "-"});
    // The counterpart that gives the success above its meaning: these characters do break a graph.
    EXPECT_FALSE(bad);
}

TEST(MediaInput, OnlyExistingRegularLocalFiles) {
    vx::testing::TestHome home;
    fs::path file = home.root() / "a.mp4";
    vx::testing::write_file(file, "x");
    fs::path fifo = home.root() / "pipe.mp4";
    // A named pipe exists and has a proper name but is not a regular file; opening one to read
    // would wait for a writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        // nullopt means the path is accepted.
        std::optional<InputProblem> want;
    } cases[] = {
        {file.string(), std::nullopt},
        {(home.root() / "gone.mp4").string(), InputProblem::Missing},
        {fifo.string(), InputProblem::NotRegular},
        {home.root().string(), InputProblem::NotRegular},
        {"http://127.0.0.1/a.mp4", InputProblem::NotLocal},
        {"concat:" + file.string() + "|" + file.string(), InputProblem::NotLocal},
        {"file:" + file.string(), InputProblem::NotLocal},
    };
    for (auto& c : cases) {
        auto r = check_input_file(c.path);
        // Folds success into nullopt so that one comparison covers accepted and refused paths.
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.want) << c.path;
    }
    // The caller chooses the message; the path is added after it.
    auto msg = require_input_file(home.root() / "gone.mp4", msg::kVideoMissing);
    EXPECT_EQ(msg.error(), "视频文件不存在: " + (home.root() / "gone.mp4").string());
    // A leading dash gets "./" in front so that ffmpeg takes the name as a file. An absolute path
    // needs nothing.
    EXPECT_EQ(path_arg("-x.mp4"), "./-x.mp4");
    EXPECT_EQ(path_arg("/a/-x.mp4"), "/a/-x.mp4");
}

// Sizes go up to the next even number (1081 becomes 1082) and stay within 16 to 7680, so 7681 ends
// at 7680 and not 7682. Rates stay within 1 to 120, fractions kept.
TEST(MediaInput, SizesAreEvenAndClampedAndRatesBounded) {
    struct Case {
        double in;
        int want;
    } sizes[] = {{1920, 1920}, {1081, 1082}, {1079, 1080}, {3, 16}, {-5, 16}, {100000, 7680}, {7681, 7680}};
    for (auto& c : sizes) EXPECT_EQ(clamp_dimension(c.in), c.want) << c.in;
    EXPECT_EQ(clamp_fps(0), 1.0);
    EXPECT_EQ(clamp_fps(500), 120.0);
    EXPECT_EQ(clamp_fps(29.97), 29.97);
    // NaN compares false with both bounds, so a plain clamp would let it through; it has a
    // fallback of its own.
    EXPECT_EQ(clamp_fps(std::nan("")), 30.0);
}

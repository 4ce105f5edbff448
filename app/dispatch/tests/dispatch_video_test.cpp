// The video tools answering through invoke(): decoding by the table's
// argument lists, results and failure texts of the real tools on a small
// lavfi clip, and the encoder preference shared by set_encoder_pref and
// ffmpeg_status.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/video/ffmpeg_run.h"
#include "vx/dispatch/dispatch.h"
#include "vx/video/encoder.h"
#include "vx/dispatch/invoke.h"
#include "vx/json.h"
#include "vx/testing/test_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using vx::Json;
using vx::app::invoke;
using ::testing::HasSubstr;

namespace {

// Builds a real clip and a running dispatcher for each test, then checks commands called by name
// through invoke() with JSON arguments. SetUp restarts the dispatcher on the fixture's own kernel
// before encoding, and a failed assertion there skips the test body. TearDown stops the dispatcher
// while the kernel member still exists, since members are destroyed only afterwards. The numbers
// the tests expect (160x90, one second, an audio track) come from the ffmpeg arguments in SetUp,
// so the two must change together.
struct DispatchVideo : ::testing::Test {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;
    fs::path clip;

    void SetUp() override {
        ASSERT_TRUE(kernel.init());
        vx::app::restart_dispatcher(kernel);
        clip = home.root() / "clip.mp4";
        auto r = vx::app::video::run_ffmpeg(
            {vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=s=160x90:r=25:d=1", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=1", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
        ASSERT_TRUE(r) << r.error().err;
    }
    void TearDown() override { vx::app::stop_dispatcher(); }
};

}  // namespace

TEST_F(DispatchVideo, ProbesAnswerWithTheToolResults) {
    auto info = invoke("probe_media", Json{{"path", clip.string()}});
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["width"], 160);
    EXPECT_EQ((*info)["height"], 90);
    EXPECT_EQ((*info)["hasAudio"], true);

    auto d = invoke("probe_video_duration", Json{{"path", clip.string()}});
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->is_number());
    // The tolerance allows for audio framing: an AAC frame holds 1024 samples, about 21 ms at 48
    // kHz, so the length need not be exactly 1.0.
    EXPECT_NEAR(d->get<double>(), 1.0, 0.1);

    auto peaks = invoke("audio_peaks", Json{{"path", clip.string()}, {"buckets", 32}});
    ASSERT_TRUE(peaks) << peaks.error();
    ASSERT_TRUE(peaks->is_array());
    EXPECT_EQ(peaks->size(), 32u);

    auto missing = invoke("probe_media", Json{{"path", (home.root() / "none.mp4").string()}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("none.mp4"));
    // The table's decoding still applies: a wrong kind is refused before the tool runs.
    auto bad = invoke("analyze_frame", Json{{"video", clip.string()}, {"time", "1"}});
    ASSERT_FALSE(bad);
    // The clip's path is valid here, so an error naming the argument in backquotes shows that the
    // string "1" was refused where a number is needed.
    EXPECT_THAT(bad.error(), HasSubstr("`time`"));
}

TEST_F(DispatchVideo, WritingToolsReplyWithThePathTheyWrote) {
    auto black = invoke("make_black_clip", Json{{"duration", 0.5},
                                                {"output", (home.root() / "black.mp4").string()},
                                                {"width", 160},
                                                {"height", 90},
                                                {"fps", 25}});
    ASSERT_TRUE(black) << black.error();
    ASSERT_TRUE(black->is_string());
    EXPECT_TRUE(fs::is_regular_file(black->get<std::string>()));

    // Only a bare file name goes in, so the reply is the test's one source for where the joined
    // file was written.
    auto joined = invoke("concat_videos", Json{{"parts", {clip.string(), clip.string()}}, {"outName", "joined.mp4"}});
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(joined->is_string());
    EXPECT_TRUE(fs::is_regular_file(joined->get<std::string>()));
    auto d = invoke("probe_video_duration", Json{{"path", *joined}});
    ASSERT_TRUE(d) << d.error();
    // Two one-second clips make about 2.0 seconds, with twice the single clip's tolerance.
    EXPECT_NEAR(d->get<double>(), 2.0, 0.2);
}

// Both values are set in turn, so a default that happens to match one of them cannot pass the test
// alone. The false case is read through the C++ accessor as well as the status reply, which ties
// the two to the same setting.
TEST_F(DispatchVideo, EncoderPreferenceIsOneFlag) {
    ASSERT_TRUE(invoke("set_encoder_pref", Json{{"hardware", false}}));
    EXPECT_FALSE(vx::app::video::prefer_hardware_encoder());
    auto status = invoke("ffmpeg_status", Json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["found"], true);
    EXPECT_EQ((*status)["preferHardware"], false);

    ASSERT_TRUE(invoke("set_encoder_pref", Json{{"hardware", true}}));
    status = invoke("ffmpeg_status", Json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["preferHardware"], true);

    auto probe = invoke("probe_ffmpeg", Json::object());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ((*probe)["found"], true);
}

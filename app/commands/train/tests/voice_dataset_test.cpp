// Voice datasets from lavfi recordings: real ffmpeg cuts and joins, the
// stand-in transcription worker gives the segments.
#include "vx/train/voice_dataset.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/paths.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRole = "vexlume-transcribe-worker";

struct Dataset : ::testing::Test {
    vx::testing::TestHome home;
    fs::path out = home.root() / "set";
    void SetUp() override {
        vx::paths::testing::reset();
        const fs::path models = home.data_home() / "models" / "transcribe";
        fs::create_directories(models / "sherpa-onnx-paraformer-zh-2023-09-14");
        vx::testing::write_file(models / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12" / "model.onnx", "onnx");
        vx::standin::install_role(kRole, home.data_home() / "worker/transcribe-worker/target/release/vexlume-transcribe-worker");
    }
    void TearDown() override { vx::paths::testing::reset(); }
    // Makes a mono sine tone of the given length at 16 kHz, so that the cuts have a known duration
    // to be measured against.
    fs::path recording(const std::string& name, double seconds) {
        const fs::path p = home.root() / name;
        auto made = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("sine=f=300:r=16000:d={}", seconds), "-ac", "1", p.string()});
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a path.
        EXPECT_TRUE(made);
        return p;
    }
    // The worker gives this same list for each recording it is asked about, with times counted
    // from the start of that recording.
    void segments(vx::Json segs) {
        vx::standin::write_control({{std::string(kRole), {{"transcribe", {{"text", "x"}, {"segments", segs}}}}}});
    }
    // The empty third value is the dataset name; it does not matter here because an output folder
    // is given.
    VoiceDatasetRequest req(std::vector<std::string> paths, double min = 1.0) { return {paths, out.string(), "", min}; }
};

// The minimum length is inclusive and blank text drops a segment. Of the four segments three
// remain: 0.8 s, 1.7 s and the last of exactly 0.5 s.
TEST_F(Dataset, CutsLongEnoughSegmentsWithText) {
    const fs::path a = recording("a.wav", 3);
    segments({{{"start", 0.0}, {"end", 0.8}, {"text", "a"}},
              {{"start", 0.8}, {"end", 2.5}, {"text", " b "}},
              {{"start", 2.5}, {"end", 3.0}, {"text", "c"}},  // exactly min_seg_sec (0.5 here)
              {{"start", 1.0}, {"end", 2.0}, {"text", "   "}}});
    // The blanks around the path are trimmed; audioPath below is the clean one.
    auto built = build_voice_dataset(req({"  " + a.string() + " "}, 0.5));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->outDir, out.string());
    // With a single recording there is nothing to join.
    EXPECT_FALSE(built->mergedAudio);
    ASSERT_EQ(built->segments.size(), 3u);
    const auto& b = built->segments[1];
    EXPECT_EQ(b.fileName, "utt_002.wav");
    EXPECT_EQ(b.text, "b");
    EXPECT_EQ(b.audioPath, a.string());
    EXPECT_DOUBLE_EQ(b.start, 0.8);
    // Taken from the segment's times, 2.5 - 0.8 = 1.7. The probe further down measures the clip
    // that was really cut, with a wider tolerance.
    EXPECT_NEAR(b.duration, 1.7, 1e-9);
    EXPECT_EQ(vx::testing::read_file(out / "utt_002.txt"), "b");
    EXPECT_EQ(built->segments[2].fileName, "utt_003.wav");  // the blank one took no number
    auto seconds = probe_audio_duration(out / "utt_002.wav");
    ASSERT_TRUE(seconds) << seconds.error();
    EXPECT_NEAR(*seconds, 1.7, 0.02);
}

TEST_F(Dataset, TwoRecordingsShareOneTimeLine) {
    const fs::path a = recording("a.wav", 10), b = recording("b.wav", 5);
    segments({{{"start", 1.0}, {"end", 3.0}, {"text", "句"}}});
    // The blank entry between the recordings is skipped and must not shift the time line.
    auto built = build_voice_dataset(req({a.string(), "  ", b.string()}));
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->segments.size(), 2u);
    // The second recording starts after the 10 s of the first, so its segment at 1.0 to 3.0 lands
    // at 11.0 to 13.0.
    EXPECT_NEAR(built->segments[1].start, 11.0, 1e-3);
    EXPECT_NEAR(built->segments[1].end, 13.0, 1e-3);
    EXPECT_EQ(built->mergedAudio, (out / "merged.wav").string());
    // 10 s and 5 s joined; the tolerance allows for small differences in the written file.
    EXPECT_NEAR(*probe_audio_duration(out / "merged.wav"), 15.0, 0.05);
}

TEST_F(Dataset, NumberingNeverReplacesAClip) {
    fs::create_directories(out);
    for (const char* f : {"utt_001.wav", "utt_003.wav", "utt_004.wav", "utt_004.txt", "merged.wav"})
        vx::testing::write_file(out / f, "old");
    // After a deleted middle clip the folder holds three wav entries, so the
    // count names utt_004, which is taken: the next free number is used.
    fs::remove(out / "utt_003.wav");
    // The source lies outside the dataset folder, so it does not add to the count of wav entries
    // there.
    const fs::path a = recording("a.wav", 2);
    segments({{{"start", 0.0}, {"end", 1.5}, {"text", "新"}}});
    auto built = build_voice_dataset(req({a.string()}));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->segments[0].fileName, "utt_005.wav");
    // The text belongs to the clip of the same number, so it must be as untouched as the wav.
    EXPECT_EQ(vx::testing::read_file(out / "utt_004.txt"), "old");
}

TEST_F(Dataset, Failures) {
    // An empty list is refused before the output folder is made.
    EXPECT_EQ(build_voice_dataset(req({})).error(), "请先选择原始音频");
    EXPECT_FALSE(fs::exists(out));
    // A list of blank paths passes that first check: the folder is created and the failure comes
    // at the end, when no segment was found.
    EXPECT_EQ(build_voice_dataset(req({" ", ""})).error(), "未生成任何有效分段（请检查音频内容或调低最短分段时长）");
    EXPECT_TRUE(fs::is_directory(out));

    const fs::path a = recording("a.wav", 2);
    segments(vx::Json::array());
    EXPECT_EQ(build_voice_dataset(req({a.string()})).error(), "「" + a.string() + "」转写无有效分段（可能无声或过短）");

    // Only local regular files reach the transcriber and ffmpeg.
    const size_t started = vx::standin::read_record(kRole).size();
    EXPECT_EQ(build_voice_dataset(req({(home.root() / "gone.wav").string()})).error(),
              "Audio file not found: " + (home.root() / "gone.wav").string());
    EXPECT_FALSE(build_voice_dataset(req({home.root().string()})));
    EXPECT_FALSE(build_voice_dataset(req({"concat:" + a.string()})));
    EXPECT_EQ(vx::standin::read_record(kRole).size(), started);

    vx::paths::testing::reset();
    (void)build_voice_dataset({{" "}, " ", "my voice!", 1.0});
    // A blank output folder falls back to one named after the cleaned dataset name under the data
    // home; with an empty name as well, that folder is "voice". The result is ignored because the
    // blank path cannot give a segment.
    EXPECT_TRUE(fs::is_directory(home.data_home() / "output" / "voice_datasets" / "my voice_"));
    (void)build_voice_dataset({{" "}, "", "", 1.0});
    EXPECT_TRUE(fs::is_directory(home.data_home() / "output" / "voice_datasets" / "voice"));
}

// ffmpeg's banner read when no ffprobe runs: a stand-in "ffmpeg" prints the
// banner text the test gives it.
TEST_F(Dataset, DurationFromTheBanner) {
    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    auto fake = [&](const std::string& banner) {
        // Prints to stderr and exits with 1, as ffmpeg does when given an input but no output. The
        // banner sits in single quotes in the script, so it must not contain one.
        vx::testing::write_file(bin / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' '" + banner + "' >&2\nexit 1\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    };
    // ffprobe fails on the missing file, so the banner decides.
    ::setenv("ffmpeg_path", (bin / "ffmpeg").c_str(), 1);
    fake("  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s");
    // 00:01:02.50 is 60 + 2.5 = 62.5 seconds.
    EXPECT_EQ(probe_audio_duration("/x.wav"), 62.5);
    fake("  Duration: N/A, bitrate: N/A");
    EXPECT_EQ(probe_audio_duration("/x.wav").error(), "无法探测音频时长: /x.wav");
    // A tag of the recording can hold the same words. "Duration:" counts only where it begins the
    // line after its indent, so this one must not be read as nine minutes.
    fake("    comment         : Duration: 00:09:00.00");
    EXPECT_EQ(probe_audio_duration("/x.wav").error(), "无法探测音频时长: /x.wav");
    ::unsetenv("ffmpeg_path");
}

}  // namespace
}  // namespace vx::app::train

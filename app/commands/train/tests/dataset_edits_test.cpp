// Dataset edits on real folders with real ffmpeg: re-cuts from the merged
// recording or each segment's own, pruning, the failure order, transcripts
// saved as given, and segment names that must stay inside their folder.
#include "vx/train/dataset_edits.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/file_messages.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/train/train_messages.h"
#include "vx/train/voice_dataset.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;

// Runs the dataset edits on a real folder inside a temporary home, with clips made by ffmpeg.
// Helpers build numbered segments, and the tests then judge results by clip length, file text and
// the set of names left in the folder. Every starting segment is 0.5 seconds long with the
// transcript "old", so another length or text shows that an edit took place.
struct DatasetEdits : ::testing::Test {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "set";
    void SetUp() override {
        vx::paths::testing::reset();
        fs::create_directories(dir);
    }
    void TearDown() override { vx::paths::testing::reset(); }
    // Returns a value, so it uses EXPECT: the ASSERT macros only work in functions returning void.
    fs::path recording(const fs::path& p, double seconds) {
        auto made = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("sine=f=300:r=24000:d={}", seconds), "-ac", "1", p.string()});
        EXPECT_TRUE(made);
        return p;
    }
    // utt_001..utt_00n with their transcripts, each a copy of one short clip.
    void segments(int n) {
        recording(dir / "utt_001.wav", 0.5);
        for (int i = 1; i <= n; ++i) {
            const std::string stem = fmt::format("utt_{:03}", i);
            if (i > 1) fs::copy_file(dir / "utt_001.wav", dir / (stem + ".wav"));
            vx::testing::write_file(dir / (stem + ".txt"), "old");
        }
    }
    // A failed probe gives -1, which no expected length is near, so the comparison fails instead
    // of passing by chance.
    double seconds(const fs::path& p) { return probe_audio_duration(p).value_or(-1); }
    // The marker keeps a missing file distinct from an empty one.
    std::string read(const fs::path& p) { return vx::read_file(p).value_or("<missing>"); }
    // Directory order is unspecified; a set makes the comparison independent of it.
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    // The default audio path is meant not to exist, so a cut that succeeds with it must have come
    // from merged.wav.
    VoiceDatasetApplySegment seg(std::string name, double start, double end, std::string text,
                                 std::string audio = "/elsewhere/a.wav") {
        return {std::move(name), std::move(audio), start, end, std::move(text)};
    }
};

// Four segments are requested and two have usable names. utt_003 is not requested, so both of its
// files must go, while merged.wav and notes.txt do not match the segment pattern and must stay.
TEST_F(DatasetEdits, ApplyCutsFromMergedAndPrunesTheRest) {
    segments(3);
    recording(dir / "merged.wav", 3);
    vx::testing::write_file(dir / "notes.txt", "mine");
    vx::testing::write_file(home.root() / "x.wav", "outside");
    // "utt_/../../x.wav" has the right prefix and suffix, yet resolves to x.wav in the home
    // folder, one level above the dataset. The file planted there must survive.
    auto applied = apply_dataset_edits({dir.string(),
                                        {seg("utt_001.wav", 0, 2.5, "  hi \n"), seg("utt_/../../x.wav", 0, 1, "x"),
                                         seg("merged.wav", 0, 1, "x"), seg("utt_002.wav", 1, 2, "b")}});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->outDir, dir.string());
    EXPECT_EQ(applied->mergedAudio, (dir / "merged.wav").string());
    ASSERT_EQ(applied->segments.size(), 2u);
    // The transcript comes back trimmed, the length is end minus start (2.5 - 0), and the source
    // audio is still the one the request named, although merged.wav was cut.
    EXPECT_EQ(applied->segments[0],
              (records::VoiceDatasetSegment{"utt_001.wav", (dir / "utt_001.wav").string(), "/elsewhere/a.wav", "hi",
                                            0, 2.5, 2.5}));
    EXPECT_NEAR(seconds(dir / "utt_001.wav"), 2.5, 0.05);
    EXPECT_NEAR(seconds(dir / "utt_002.wav"), 1.0, 0.05);
    EXPECT_EQ(read(dir / "utt_001.txt"), "hi");
    EXPECT_EQ(names(), (std::set<std::string>{"merged.wav", "notes.txt", "utt_001.txt", "utt_001.wav", "utt_002.txt",
                                              "utt_002.wav"}));
    EXPECT_EQ(read(home.root() / "x.wav"), "outside");
}

TEST_F(DatasetEdits, ApplyFailures) {
    segments(2);
    // Lies outside the dataset folder, so it does not show up in the name lists compared below.
    const fs::path own = recording(home.root() / "own.wav", 3);
    const auto before = names();

    EXPECT_EQ(apply_dataset_edits({(home.root() / "none").string(), {}}).error(),
              "数据集目录不存在: " + (home.root() / "none").string());
    // Each name breaks the rule in its own way: no "utt_" prefix, an upper-case suffix, and no
    // prefix again. With nothing left to apply the call fails before pruning.
    EXPECT_EQ(apply_dataset_edits({dir.string(), {seg("merged.wav", 0, 1, "a"), seg("utt_1.WAV", 0, 1, "a"),
                                                  seg("a.wav", 0, 1, "a")}})
                  .error(),
              "没有可应用的有效分段");
    EXPECT_EQ(names(), before);
    // There is no merged.wav in this test, so the segment's own audio is needed, and here it is
    // empty.
    EXPECT_EQ(apply_dataset_edits({dir.string(), {seg("utt_001.wav", 0, 1, "a", "")}}).error(),
              "utt_001.wav 的源音频不存在: ");

    // Segments before the failing one are already re-cut; nothing is pruned.
    EXPECT_EQ(apply_dataset_edits({dir.string(), {seg("utt_001.wav", 0, 2, "a", own.string()),
                                                  seg("utt_002.wav", 1, 1, "b", own.string())}})
                  .error(),
              "utt_002.wav 边界无效（结束 <= 开始）");
    EXPECT_NEAR(seconds(dir / "utt_001.wav"), 2.0, 0.05);
    // The transcript is checked after the cut: the clip is already 1.5 seconds long when the call
    // fails, while its text file still says "old".
    EXPECT_EQ(apply_dataset_edits({dir.string(), {seg("utt_002.wav", 0, 1.5, " \n ", own.string())}}).error(),
              "utt_002.wav 逐字稿为空");
    EXPECT_NEAR(seconds(dir / "utt_002.wav"), 1.5, 0.05);
    EXPECT_EQ(read(dir / "utt_002.txt"), "old");
    EXPECT_EQ(names(), before);
}

// A FIFO, a device or a socket at a segment's name is refused by name before
// ffmpeg cuts, and stays; a segment file of the user's there is cut anew.
TEST_F(DatasetEdits, ACutNeverReplacesANode) {
    segments(1);
    // Provides a valid source, so the node at the target name is what makes the cut fail.
    recording(dir / "merged.wav", 2);
    for (auto kind : {vx::testing::Node::fifo, vx::testing::Node::zero_device, vx::testing::Node::socket}) {
        SCOPED_TRACE(std::string(vx::testing::node_name(kind)));
        const fs::path node = dir / "utt_002.wav";
        fs::remove(node);
        // Planting can fail on some systems; that kind is then reported and skipped rather than
        // failing the test.
        if (std::string why = vx::testing::plant(kind, node); !why.empty()) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            continue;
        }
        // symlink_status looks at the entry itself without following links or opening it, so it
        // cannot block on a FIFO.
        const auto type = fs::symlink_status(node).type();
        auto r = apply_dataset_edits({dir.string(), {seg("utt_002.wav", 0, 1, "b")}});
        ASSERT_FALSE(r);
        // The inner message names the full path and becomes the reason slot of the outer one.
        EXPECT_EQ(r.error(), fmt::format(msg::kRecutFailed, "utt_002.wav", fmt::format(vx::msg::kNotRegularTarget, node.string())));
        EXPECT_EQ(fs::symlink_status(node).type(), type);
    }
    auto r = apply_dataset_edits({dir.string(), {seg("utt_001.wav", 0, 1.5, "a")}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(seconds(dir / "utt_001.wav"), 1.5, 0.05);
}

// Unlike applying edits, saving does not trim. Unusable names are skipped without an error; the
// second one would otherwise write y.txt into the home folder.
TEST_F(DatasetEdits, SaveTextsKeepsTextsAsGiven) {
    segments(1);
    auto saved = save_dataset_texts({dir.string(), {{"utt_001.wav", "  hi  "}, {"utt_/../../y.wav", "x"}, {"b.wav", "x"}}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read(dir / "utt_001.txt"), "  hi  ");
    EXPECT_FALSE(fs::exists(home.root() / "y.txt"));
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    EXPECT_EQ(save_dataset_texts({(dir / "none").string(), {}}).error(), "数据集目录不存在: " + (dir / "none").string());
}

TEST_F(DatasetEdits, DeleteSegment) {
    segments(2);
    vx::testing::write_file(home.root() / "x.wav", "outside");
    // Covers a wrong prefix, a wrong case in the suffix, and both kinds of slash. These are
    // refused for their form, before the question of whether a file exists.
    for (const char* bad : {"merged.wav", "utt_1.WAV", "a.wav", "utt_/../../x.wav", "utt_\\x.wav"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(delete_dataset_segment(dir.string(), bad).error(), "非法的分段文件名");
    }
    EXPECT_TRUE(fs::exists(home.root() / "x.wav"));
    // A well-formed name without a file gets the other error.
    EXPECT_EQ(delete_dataset_segment(dir.string(), "utt_009.wav").error(), "分段不存在: utt_009.wav");
    // A segment whose transcript is already gone can still be deleted.
    fs::remove(dir / "utt_002.txt");
    ASSERT_TRUE(delete_dataset_segment(dir.string(), "utt_002.wav"));
    ASSERT_TRUE(delete_dataset_segment(dir.string(), "utt_001.wav"));
    // Only wav names were passed, so an empty folder shows that utt_001.txt went along with its
    // clip.
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace vx::app::train

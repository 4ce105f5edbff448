// Frame datasets from lavfi videos with real ffmpeg: the rate and width
// bounds, the default folder and caption, images already in the folder,
// and a run that samples nothing.
#include "vx/train/frame_dataset.h"

#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/file.h"
#include "vx/paths.h"
#include "vx/file_messages.h"
#include "vx/testing/planted.h"
#include "vx/testing/test_home.h"
#include "vx/train/train_messages.h"
#include "vx/video/ffmpeg_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vx::app::train {
namespace {

namespace fs = std::filesystem;

// Samples frames from generated test videos with real ffmpeg and checks the files left in the
// dataset folder. The helpers make a 640x360 clip at 10 frames per second and a request aimed at
// one folder, which starts out absent. Tests then vary rate, width and caption, or put files in
// that folder first to see which are counted, captioned, kept or refused.
struct Frames : ::testing::Test {
    vx::testing::TestHome home;
    fs::path dir = home.root() / "set";
    void SetUp() override { vx::paths::testing::reset(); }
    void TearDown() override { vx::paths::testing::reset(); }
    fs::path video(const std::string& name, double seconds) {
        const fs::path p = home.root() / name;
        auto made = video::run_ffmpeg({ffmpeg::ffmpeg_command(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("testsrc=s=640x360:r=10:d={}", seconds), "-pix_fmt", "yuv420p",
                                       p.string()});
        EXPECT_TRUE(made);
        return p;
    }
    std::string read(const fs::path& p) { return vx::read_file(p).value_or("<missing>"); }
    // The caption comes last here for short calls, although the request itself holds it before the
    // size.
    ExtractFramesRequest req(const fs::path& v, std::optional<float> fps = {}, std::optional<uint32_t> size = {},
                             std::string caption = "") {
        return {v.string(), dir.string(), fps, std::move(caption), size};
    }
};

TEST_F(Frames, RateWidthAndFolderRules) {
    struct Case {
        std::optional<float> fps;
        std::optional<uint32_t> size;
        const char* want;
    };
    // Absent and out-of-range values differ: no rate means 1, but an explicit 0 is raised to 0.05.
    // Widths are clamped at both ends, so 100 becomes 256 and 1000 becomes 768.
    const Case cases[] = {
        {{}, {}, "fps=1,scale='min(512,iw)':-2"},
        {0.0f, 100u, "fps=0.05,scale='min(256,iw)':-2"},
        {-3.0f, 1000u, "fps=0.05,scale='min(768,iw)':-2"},
        {0.01f, 256u, "fps=0.05,scale='min(256,iw)':-2"},
        {0.5f, 600u, "fps=0.5,scale='min(600,iw)':-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(frames_filter({"v.mp4", "", c.fps, "", c.size}), c.want);

    const fs::path root = vx::paths::app_root() / "character" / "dataset";
    // An out_dir of blanks counts as none given, so the folder is named after the video.
    EXPECT_EQ(frames_folder({"/v/clip.mp4", "  ", {}, "", {}}), root / "clip");
    // Only the last extension is dropped.
    EXPECT_EQ(frames_folder({"/v/clip.tar.mp4", "", {}, "", {}}), root / "clip.tar");
    // A video path ending in ".." or an empty one yields no usable folder name, and "dataset"
    // takes its place.
    EXPECT_EQ(frames_folder({"/v/..", "", {}, "", {}}), root / "dataset");
    EXPECT_EQ(frames_folder({"", "", {}, "", {}}), root / "dataset");
    EXPECT_EQ(frames_folder({"/v/clip.mp4", " /x/y ", {}, "", {}}), fs::path("/x/y"));
}

// The folder starts with an uncaptioned image, a captioned one, and two names that must not count
// as images: ".png", which has no stem, and "b.PNG", whose suffix is upper case.
TEST_F(Frames, CaptionsNewFramesAndUncaptionedImages) {
    const fs::path v = video("clip.mp4", 2);
    fs::create_directories(dir);
    vx::testing::write_file(dir / "a.png", "png");
    vx::testing::write_file(dir / "mine.jpg", "jpg");
    vx::testing::write_file(dir / "mine.txt", "my own caption");
    vx::testing::write_file(dir / ".png", "x");
    vx::testing::write_file(dir / "b.PNG", "x");

    auto made = extract_frame_dataset(req(v, {}, 1000u, "  a cat  "));
    ASSERT_TRUE(made) << made.error();
    // Four images: two frames from a 2-second clip at the default one per second, plus a.png and
    // mine.jpg.
    EXPECT_EQ(made->dump(), vx::Json({{"outDir", dir.string()}, {"frames", 4}}).dump());
    EXPECT_EQ(read(dir / "frame_0001.txt"), "a cat");
    EXPECT_EQ(read(dir / "a.txt"), "a cat");
    EXPECT_EQ(read(dir / "mine.txt"), "my own caption");
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    EXPECT_FALSE(fs::exists(dir / ".txt"));
    // Scaled to min(768, 640) wide: the JPEG's frame header holds the width.
    video::RunOptions collect;
    // The probe's output is read from the result below, so it has to be collected.
    collect.collect_stdout = true;
    auto probe = video::run_ffmpeg({ffmpeg::ffprobe_command(), "-v", "error", "-show_entries", "stream=width", "-of",
                                    "csv=p=0", (dir / "frame_0001.jpg").string()},
                                   collect);
    ASSERT_TRUE(probe);
    // ffprobe ends its line with a newline, which is trimmed before comparing.
    EXPECT_EQ(vx::paths::trim_white_space(probe->out), "640");

    // A second run re-captions its own frames, with the default caption.
    vx::testing::write_file(dir / "frame_0001.txt", "edited");
    // Without a caption in the request the default one replaces "edited", while a.txt, written by
    // the first run, now counts as an existing caption and stays.
    ASSERT_TRUE(extract_frame_dataset(req(v)));
    EXPECT_EQ(read(dir / "frame_0001.txt"), "a photo of a person, high quality, detailed face, sharp focus");
    EXPECT_EQ(read(dir / "a.txt"), "a cat");
}

TEST_F(Frames, Failures) {
    const std::string missing = (home.root() / "none.mp4").string();
    EXPECT_EQ(extract_frame_dataset(req(missing)).error(), "视频不存在: " + missing);

    const fs::path v = video("clip.mp4", 3);
    // A rate of 0 becomes 0.05, one frame per 20 seconds, and this 3-second clip yields none.
    EXPECT_EQ(extract_frame_dataset(req(v, 0.0f)).error(), "抽帧失败: ffmpeg 没有抽出任何帧");

    const fs::path text = home.root() / "text.mp4";
    vx::testing::write_file(text, "not a video");
    auto bad = extract_frame_dataset(req(text));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("抽帧失败: ")) << bad.error();
    // ffmpeg's own failure must carry its own reason, not the text for a run that sampled nothing.
    EXPECT_NE(bad.error(), "抽帧失败: ffmpeg 没有抽出任何帧");
}

// A FIFO, a device or a socket planted at a frame's name is refused before
// ffmpeg runs, named, and stays; a frame of an earlier run there is written over.
TEST_F(Frames, NodesAtFrameNamesAreRefused) {
    const fs::path v = video("clip.mp4", 1);
    for (auto kind : {vx::testing::Node::fifo, vx::testing::Node::zero_device, vx::testing::Node::socket}) {
        SCOPED_TRACE(std::string(vx::testing::node_name(kind)));
        // Clears what the previous kind left, so each round meets only its own node.
        fs::remove_all(dir);
        // The first name a run writes, so even this one-second clip reaches it.
        const fs::path node = dir / "frame_0001.jpg";
        if (std::string why = vx::testing::plant(kind, node); !why.empty()) {
            std::fprintf(stderr, "skipped: %s\n", why.c_str());
            continue;
        }
        const auto type = fs::symlink_status(node).type();
        auto r = extract_frame_dataset(req(v));
        ASSERT_FALSE(r);
        // The path appears in the message, so the user can tell which entry is in the way.
        EXPECT_EQ(r.error(), fmt::format(msg::kExtractFailed, fmt::format(vx::msg::kNotRegularTarget, node.string())));
        EXPECT_EQ(fs::symlink_status(node).type(), type);
    }
    fs::remove_all(dir);
    vx::testing::write_file(dir / "frame_0001.jpg", "an earlier frame");
    auto r = extract_frame_dataset(req(v));
    ASSERT_TRUE(r) << r.error();
    // Only a change of content is checked: it shows that a regular file at the same name is
    // replaced, not refused.
    EXPECT_NE(read(dir / "frame_0001.jpg"), "an earlier frame");
}

}  // namespace
}  // namespace vx::app::train

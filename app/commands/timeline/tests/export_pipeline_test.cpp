// The export pipeline on real ffmpeg with tiny clips: placement (gaps, cuts,
// the end of the track, the black tail), the published name, reuse of parts
// and what makes a part stale, transitions, the cover picture, and the ends
// of a job (record, cancel id, "editor://done").
#include "export_fixture.h"

#include "vx/task.h"
#include "vx/timeline/export_state.h"
#include "vx/timeline/timeline_messages.h"
#include "vx/video/probe.h"
#include "vx/video/video_messages.h"

#include <fmt/format.h>

#include <sys/stat.h>

namespace vx::app::timeline {
namespace {

namespace fs = std::filesystem;
using testing::EditorEvents;
using testing::ExportTest;

class ExportPipeline : public ExportTest {
protected:
    SynthesisState state;

    // Registers the record first, because the pipeline's updates have no effect on an id without
    // one, then runs the export on the calling thread. Each call replaces the record of an earlier
    // run with the same id.
    std::expected<VideoInfo, ExportStop> export_now(const ExportJob& j) {
        state.tasks->put(new_export_task(j.taskId));
        return run_export(j, ExportContext{AppHandle{}, j.taskId, state.tasks, state.cancels});
    }
    static double length(const std::string& file) {
        auto info = video::probe_media(file);
        // A length of -1 makes the comparison fail when the file cannot be probed, instead of
        // ending the test with an exception.
        return info ? info->durationSec : -1;
    }
    // Gives 0 when the file is missing.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(ExportPipeline, GapBeforeTheFirstClipTailAndPublishedName) {
    EditorEvents seen("gap");
    // The clip covers 1.5 to 2.5 s of a 4.5 s track: 1.5 s of black before it, 1 s of picture and
    // 2 s of black after it.
    auto j = job("gap", {main_clip("a", clip_file("a.mp4", 1), 1.5, 1)}, 4.5);
    j.settings.coverTime = 0.2;
    auto r = export_now(j);
    ASSERT_TRUE(r) << r.error().message;

    EXPECT_TRUE(seen.said(fmt::format(msg::kPreparing, 1)));
    EXPECT_TRUE(seen.said(fmt::format(msg::kGap, 1.5)));  // "1.5s"
    EXPECT_TRUE(seen.said(fmt::format(msg::kTail, 2)));   // "2s"
    EXPECT_TRUE(seen.said(fmt::format(msg::kClipEncoding, 1, 1, "La")));
    const fs::path out(r->path);
    EXPECT_TRUE(out.is_absolute());
    EXPECT_EQ(out.parent_path(), output_dir());
    EXPECT_TRUE(video::testing::generated_name(out.filename().string(), "final_", 8, ".mp4")) << out;
    EXPECT_NEAR(length(r->path), 4.5, 0.15);
    // An exact comparison: the reported duration must be 4.5 itself, while the probed length above
    // may be off by up to 0.15.
    EXPECT_TRUE(*r == (VideoInfo{r->path, 64, 36, 25, 4.5}));
    EXPECT_TRUE(fs::exists(out.parent_path() / (out.stem().string() + "_cover.jpg")));
    // Gap and tail share one prefix, so it takes their different lengths to give them two names.
    EXPECT_EQ(parts("gap_").size(), 2u);  // the 1.5 s gap and the 2 s tail

    auto record = state.tasks->get("gap");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "done");
    EXPECT_EQ(record->msg, msg::kDone);
    auto done = seen.done();
    ASSERT_TRUE(done);
    // The path goes through the JSON writer so that it is quoted and escaped as in the event.
    EXPECT_EQ(vx::json::write(done->payload), fmt::format(R"({{"taskId":"gap","state":"done","path":{}}})",
                                                          vx::json::write(Json(r->path))));
}

// The second clip starts at 6 s and is cut from 6 s to 4 s by the total of 10. The third would
// start at 9.99 s, and the 0.01 s left for it is not rendered, so the loop ends before it.
TEST_F(ExportPipeline, TotalCutsTheTrackAndEndsTheLoop) {
    EditorEvents seen("cut");
    const auto six = clip_file("six.mp4", 6);
    // The third clip has no video: were it reached, the export would fail.
    auto j = job("cut", {main_clip("a", six, 0, 6), main_clip("b", six, 6, 6), main_clip("c", std::nullopt, 9.99, 2)},
                 10);
    auto r = export_now(j);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NEAR(length(r->path), 10, 0.15);
    // The messages still count three clips, although the third is not reached.
    EXPECT_TRUE(seen.said(fmt::format(msg::kClip, 2, 3, "Lb")));
    EXPECT_FALSE(seen.said_part("3/3"));
    EXPECT_FALSE(seen.said_part("片尾补黑"));
    EXPECT_EQ(r->durationSec, 10);
}

TEST_F(ExportPipeline, FailuresNameTheClipAndEndTheTask) {
    EditorEvents seen("bad");
    auto nameless = main_clip("c9", std::nullopt, 0, 1);
    // Without a label the message falls back to the clip's id.
    nameless.label.clear();
    auto r = export_now(job("bad", {nameless}, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format(msg::kClipNoVideo, "c9"));
    auto record = state.tasks->get("bad");
    // The record keeps its progress of 0.0 and carries the same text as message and as error.
    EXPECT_EQ(vx::to_json_text(*record),
              fmt::format(R"({{"taskId":"bad","state":"failed","progress":0.0,"msg":"{0}","error":"{0}"}})",
                          fmt::format(msg::kClipNoVideo, "c9")));
    EXPECT_EQ(vx::json::write(seen.done()->payload), R"({"taskId":"bad","state":"failed","path":null})");

    // A NUL would make the path name another file: refused before any run.
    const auto src = clip_file("a.mp4", 1);
    // The length 3 is given because building the string from the bare literal would stop at the
    // NUL.
    auto nul = export_now(job("bad", {main_clip("a", src + std::string("\0.x", 3), 0, 1)}, 0));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, fmt::format(video::msg::kBadPathChar, src + std::string("\0.x", 3)));

    auto empty = export_now(job("bad", {}, 5));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, msg::kNoClips);

    // Too little room for the estimate: refused before anything renders.
    ExportOptions tight;
    // 1,000 bytes divided by 1,024 round to the "1 KB" expected in the message below.
    tight.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'000); };
    auto j = job("bad", {main_clip("a", src, 0, 1)}, 0);
    // Registered by hand, since export_now takes no options.
    state.tasks->put(new_export_task("bad"));
    auto full = run_export(j, ExportContext{AppHandle{}, "bad", state.tasks, state.cancels}, tight);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().message.starts_with("磁盘空间不足：输出目录还剩 1 KB，本次预计需要 ")) << full.error().message;
    EXPECT_TRUE(parts("clip_").empty());
}

TEST_F(ExportPipeline, SecondExportReusesPartsUntilCropOrSourceChange) {
    // Parts of 320x180 at crf 20 are large enough to count as parts (20 KB).
    const auto src = clip_file("big.mp4", 1, 320, 180);
    auto j = job("again", {main_clip("a", src, 0, 1)}, 0);
    j.settings.w = 320;
    j.settings.h = 180;
    j.settings.crf = 20;
    j.videoMuted = true;  // a final render follows the join
    ASSERT_TRUE(export_now(j));
    auto first = parts("clip_");
    ASSERT_EQ(first.size(), 1u);
    // A part rendered again goes through a temporary file and would normally come back with
    // another inode. Reuse changes just the modification time, so the inode shows whether the file
    // was rewritten.
    const auto node = inode(first[0]);

    {
        // A new listener in its own scope collects the messages of this run alone; the first
        // export's "encoding" text would blur the check.
        EditorEvents seen("again");
        auto r = export_now(j);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(seen.said(fmt::format(msg::kClipReused, 1, 1, "La")));
        EXPECT_TRUE(seen.said_part("断点续渲复用"));
        EXPECT_EQ(inode(first[0]), node);  // not written again
    }
    j.videoMuted = false;  // the join is the result from here on: fewer runs
    // The source case changes the file's modification time and not its content, so it shows that
    // the time alone makes a part stale.
    struct Change {
        const char* what;
        std::function<void(ExportJob&)> apply;
    } changes[] = {
        {"crop", [](ExportJob& x) { x.clips[0].crop = records::CropSpec{10.0, std::nullopt, std::nullopt, std::nullopt}; }},
        {"source", [&](ExportJob&) { fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5)); }},
    };
    size_t expected_parts = 1;
    for (auto& c : changes) {
        SCOPED_TRACE(c.what);
        // The changes add up: the crop is still set when the source is touched. Stale parts are
        // not deleted, so the folder grows from one clip part to two and then three.
        c.apply(j);
        EditorEvents seen("again");
        ASSERT_TRUE(export_now(j));
        EXPECT_FALSE(seen.said_part("复用已渲染片段"));
        EXPECT_EQ(parts("clip_").size(), ++expected_parts);
    }
}

TEST_F(ExportPipeline, TwoExportsAtOnceBuildAPartOnce) {
    auto j = job("one", {main_clip("a", clip_file("big.mp4", 1, 320, 180), 0, 1)}, 0);
    j.settings.w = 320;
    j.settings.h = 180;
    // The frame size and quality matter: a part under 20,480 bytes is not reusable, and the second
    // export would then encode it again.
    j.settings.crf = 20;
    auto k = j;
    k.taskId = "two";
    EditorEvents one("one"), two("two");
    auto first = vx::spawn("export-one", [&] { return export_now(j); });
    auto second = vx::spawn("export-two", [&] { return export_now(k); });
    ASSERT_TRUE(first.get().value());
    ASSERT_TRUE(second.get().value());
    // The second to reach the part waited for the first and took its file.
    EXPECT_NE(one.said_part("复用已渲染片段"), two.said_part("复用已渲染片段"));
    EXPECT_EQ(parts("clip_").size(), 1u);
}

TEST_F(ExportPipeline, TransitionsWhereAskedFadeblackElsewhere) {
    const auto src = clip_file("a.mp4", 1);
    auto second = main_clip("b", src, 1, 1);
    // One transition for two boundaries: the explicit list is too short for the join, so the
    // boundary list is used, with "wipeleft" 0.3 s before b and "fadeblack" 0.5 s before c.
    second.transition = records::TransitionSpec{"wipeleft", 0.3};
    auto j = job("tr", {main_clip("a", src, 0, 1), second, main_clip("c", src, 2, 1)}, 0);
    j.starts = {0, 1, 2};
    auto r = export_now(j);
    ASSERT_TRUE(r) << r.error().message;
    // Three clips of 1 s still give 3 s, so the transitions must not shorten the track.
    EXPECT_NEAR(length(r->path), 3, 0.15);
}

TEST_F(ExportPipeline, FailingCoverLeavesTheExportDone) {
    auto j = job("cover", {main_clip("a", clip_file("a.mp4", 1), 0, 1)}, 0);
    // Far past the end of a 1 s film, so there is no frame to take for the cover.
    j.settings.coverTime = 100;
    auto r = export_now(j);
    ASSERT_TRUE(r) << r.error().message;
    const fs::path out(r->path);
    EXPECT_FALSE(fs::exists(out.parent_path() / (out.stem().string() + "_cover.jpg")));
    EXPECT_EQ(state.tasks->get("cover")->state, "done");
}

TEST_F(ExportPipeline, CancelBeforeTheFirstStepAndItsIdIsCleared) {
    // The request comes before the export exists, so the stop source it attaches is already
    // stopped and no part is begun.
    state.cancels->request("early");  // nothing runs under the id yet
    auto r = export_now(job("early", {main_clip("a", clip_file("a.mp4", 1), 0, 1)}, 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(state.tasks->get("early")->state, "cancelled");
    // The id must leave the set when the export ends; otherwise the next export under it would be
    // cancelled at once.
    EXPECT_FALSE(state.cancels->contains("early"));
    EXPECT_TRUE(parts("clip_").empty());
}

}  // namespace
}  // namespace vx::app::timeline

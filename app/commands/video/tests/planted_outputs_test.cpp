// What stands at the name a video tool writes or a cache entry it reuses: a
// FIFO, a device node or a socket made in the test's folder (behind a link
// too) is refused by every writer before ffmpeg runs, named, and left as it
// was, while a regular file of the user's is written over; a cache entry is
// reused only while it decodes as what it stands for, and a node there never
// keeps a call waiting.
#include "vx/ffmpeg/ffmpeg_exe.h"
#include "vx/ffmpeg/ffmpeg_messages.h"
#include "vx/ffmpeg/output_step.h"
#include "vx/file_messages.h"
#include "vx/video/analysis.h"
#include "vx/video/concat.h"
#include "vx/video/concat_mux.h"
#include "vx/video/probe.h"
#include "vx/video/render.h"
#include "vx/video/transcode.h"
#include "vx/testing/planted.h"
#include "vx/testing/scoped_env.h"
#include "vx/testing/test_home.h"

#include "media_fixtures.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using namespace vx::app::video;
using vx::testing::Node;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

fs::file_type type_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Logging ffmpeg and ffprobe in `dir`, in front of the real ones for as long
// as the answer lives: every run appends its arguments to `log`, one a line.
// `ffmpeg_path` chooses them (ffprobe is taken from beside ffmpeg).
[[nodiscard]] vx::testing::ScopedEnv log_runs(const fs::path& dir, const fs::path& log) {
    const std::pair<const char*, std::string> tools[] = {{"ffmpeg", vx::app::ffmpeg::ffmpeg_command()},
                                                         {"ffprobe", vx::app::ffmpeg::ffprobe_command()}};
    for (const auto& [name, real] : tools) {
        vx::testing::write_file(dir / name, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\nexec '{}' \"$@\"\n",
                                                        log.string(), real));
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    return {"ffmpeg_path", (dir / "ffmpeg").string()};
}

// One writing tool, called to write `out` from the clips `a` and `b`.
struct Writer {
    std::string name;
    std::function<std::expected<std::string, std::string>(const fs::path& a, const fs::path& b, const fs::path& out)>
        write;
};

std::vector<Writer> writers() {
    return {
        {"make_black_clip",
         [](const fs::path&, const fs::path&, const fs::path& out) {
             return make_black_clip(BlackClip{0.5, out.string(), 64, 48, 25, {}, {}, {}});
         }},
        {"transcode_video",
         [](const fs::path& a, const fs::path&, const fs::path& out) {
             TranscodeArgs t;
             t.input = a.string();
             t.output = out.string();
             t.width = 64;
             t.height = 48;
             t.fps = 25;
             return transcode_video(t);
         }},
        {"concat_with_transitions",
         [](const fs::path& a, const fs::path& b, const fs::path& out) {
             TransitionJoin j;
             j.parts = {a.string(), b.string()};
             j.durations = {1, 1};
             vx::records::TransitionSpec fade;
             fade.type = "fade";
             fade.duration = 0.2;
             j.transitions = {fade};
             j.out = out.string();
             return concat_with_transitions(j);
         }},
        {"finalize_video",
         [](const fs::path& a, const fs::path&, const fs::path& out) {
             FinalizeArgs f;
             f.video = a.string();
             f.total = 1;
             f.out = out.string();
             f.crf = 30;
             return finalize_video(f);
         }},
    };
}

}  // namespace

// A node at the output, at the name or behind a link, is refused with the
// file-layer text naming the output the caller gave, and stays; a regular
// file of the user's there is written over.
TEST(PlantedOutputs, EveryWriterRefusesANodeAndWritesOverAFile) {
    vx::testing::TestHome home;
    const fs::path a = vx::app::video::testing::make_clip(home.root() / "a.mp4", 1);
    const fs::path b = vx::app::video::testing::make_clip(home.root() / "b.mp4", 1);
    // A refused output reaches no run.
    const fs::path runs = home.root() / "runs.txt";
    const auto logging = log_runs(home.root() / "bin", runs);
    const struct {
        Node kind;
        bool link;
    } nodes[] = {{Node::fifo, false}, {Node::zero_device, false}, {Node::socket, false}, {Node::fifo, true}};
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path folder = home.root() / w.name;
        for (const auto& n : nodes) {
            const fs::path node = folder / fmt::format("{}.mp4", vx::testing::node_name(n.kind));
            const fs::path out = n.link ? folder / "link.mp4" : node;
            SCOPED_TRACE(out.filename().string());
            if (type_at(node) == fs::file_type::not_found)
                if (std::string why = vx::testing::plant(n.kind, node); !why.empty()) {
                    std::fprintf(stderr, "skipped: %s at the output (%s)\n", w.name.c_str(), why.c_str());
                    continue;
                }
            if (n.link) fs::create_symlink(node, out);
            const auto before = type_at(node);
            auto r = w.write(a, b, out);
            ASSERT_FALSE(r) << *r;
            EXPECT_THAT(r.error(), HasSubstr(fmt::format(vx::msg::kNotRegularTarget, out.string())));
            EXPECT_THAT(vx::testing::read_file(runs), Not(HasSubstr(folder.string() + "/"))) << "ffmpeg ran";
            EXPECT_EQ(type_at(node), before);
            if (n.link) {
                EXPECT_EQ(type_at(out), fs::file_type::symlink);
            }
        }
        const fs::path mine = folder / "mine.mp4";
        vx::testing::write_file(mine, "the user's old file");
        auto r = w.write(a, b, mine);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, mine.string());
        EXPECT_THAT(vx::testing::read_file(runs), HasSubstr(folder.string() + "/"));  // the runs are seen
        EXPECT_GT(vx::app::video::testing::probe(mine).video, 0);
    }
}

// The step refuses to run what it could not check: an output that no
// argument names.
TEST(PlantedOutputs, AnOutputNoArgumentNamesIsRefused) {
    vx::testing::TestHome home;
    const fs::path out = home.root() / "x.mp4";
    RunOptions o;
    o.output = out;
    auto r = run_ffmpeg({vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-f", "lavfi", "-i", "testsrc2=d=0.2",
                         (home.root() / "other.mp4").string()},
                        o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::BadOutput);
    EXPECT_EQ(r.error().detail, fmt::format(vx::app::ffmpeg::msg::kOutputNotInArgs, out.string()));
    EXPECT_FALSE(fs::exists(home.root() / "other.mp4"));
    // With stdout collected too, the output is checked and renamed.
    o.collect_stdout = true;
    auto made = run_ffmpeg({vx::app::ffmpeg::ffmpeg_command(), "-v", "error", "-f", "lavfi", "-i",
                            "testsrc2=s=64x48:d=0.2", out.string()},
                           o);
    ASSERT_TRUE(made) << made.error().err;
    EXPECT_GT(vx::app::video::testing::probe(out).video, 0);
}

// A cached proxy or cover is reused while it decodes as what it stands for;
// zeros, a file cut short, a sparse giant or a FIFO at its name are made
// again, the FIFO never handed to a run (which would wait on it).
TEST(PlantedOutputs, CacheEntriesAreReusedOnlyWhileTheyAreWhatTheyStandFor) {
    vx::testing::TestHome home;
    const fs::path source = vx::app::video::testing::make_clip(home.root() / "src.mp4", 4, 320, 180);
    const auto proxy = ensure_video_proxy(source.string(), 240);
    ASSERT_TRUE(proxy) << proxy.error();
    const auto cover = cover_frame(source.string(), 1);
    ASSERT_TRUE(cover) << cover.error();
    const std::string good_proxy = vx::testing::read_file(*proxy);
    const std::string good_cover = vx::testing::read_file(*cover);
    const fs::path runs = home.root() / "runs.txt";
    const auto logging = log_runs(home.root() / "bin", runs);

    // Controls: the same files again, not made again.
    for (int i = 0; i < 2; ++i) {
        const ino_t p = inode_of(*proxy), c = inode_of(*cover);
        EXPECT_EQ(ensure_video_proxy(source.string(), 240).value_or(""), *proxy);
        EXPECT_EQ(cover_frame(source.string(), 1).value_or(""), *cover);
        EXPECT_EQ(inode_of(*proxy), p);
        EXPECT_EQ(inode_of(*cover), c);
    }

    const struct Case {
        std::string name;
        std::function<void(const fs::path&, const std::string& good)> plant;
        bool node = false;
    } cases[] = {
        {"zeros", [](const fs::path& at, const std::string&) { vx::testing::write_file(at, std::string(4096, '\0')); }},
        {"cut short",
         [](const fs::path& at, const std::string& good) { vx::testing::write_file(at, good.substr(0, good.size() / 2)); }},
        {"sparse 8 GiB",
         [](const fs::path& at, const std::string&) {
             vx::testing::write_file(at, "");
             fs::resize_file(at, std::uint64_t{8} << 30);
         }},
        {"FIFO", [](const fs::path& at, const std::string&) { ASSERT_EQ(vx::testing::plant(Node::fifo, at), ""); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [entry, good] : {std::pair{fs::path(*proxy), good_proxy}, std::pair{fs::path(*cover), good_cover}}) {
            SCOPED_TRACE(entry.filename().string());
            fs::remove(entry);
            c.plant(entry, good);
            const std::size_t logged = vx::testing::read_file(runs).size();
            auto again = entry == fs::path(*proxy) ? ensure_video_proxy(source.string(), 240)
                                                    : cover_frame(source.string(), 1);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(*again, entry.string());
            const std::string made = vx::testing::read_file(runs).substr(logged);
            EXPECT_FALSE(made.empty());  // made again, by a run the log shows
            if (c.node) {
                std::istringstream args(made);
                for (std::string arg; std::getline(args, arg);) EXPECT_NE(arg, entry.string());
            }
            EXPECT_EQ(type_at(entry), fs::file_type::regular);
            EXPECT_EQ(fs::file_size(entry), good.size());
        }
    }
}

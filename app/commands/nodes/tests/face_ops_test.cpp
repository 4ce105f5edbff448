// The lip-sync and portrait nodes on the stand-in workers: the cards'
// command lines (number kinds and defaults, argument order, paths that look
// like options), their failures (exit codes with the log's tail, an exit 0
// without a video), and the steps' requests, replies and shared sessions
// down to a real MP4.
#include "node_ops_fixture.h"

#include "vx/flow/nodes/face_ops.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;

namespace {

constexpr std::string_view kMuse = "vexlume-musetalk-worker";
constexpr std::string_view kLatent = "vexlume-latentsync-worker";
constexpr std::string_view kPortrait = "vexlume-liveportrait-worker";

// Adds media inputs and command-line helpers to NodeOps. The inputs are made with ffmpeg, which
// must be on the PATH, and are kept in the test's home folder.
class FaceOps : public NodeOps {
protected:
    FaceOps() {
        for (auto [worker, role] : {std::pair{"musetalk", kMuse}, {"latentsync", kLatent}})
            run->workers[worker] = WorkerSpec{vx::standin::role_exe(role), {}, {}};
    }
    // A gtest ASSERT needs a void function, so the helpers that return a path leave the check to
    // this one. A failure returns from make only, not from the test. The single quotes keep the
    // shell from splitting the output path.
    static void make(const fs::path& out, const std::string& lavfi_args) {
        ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} '{}'", lavfi_args, out.string()).c_str()),
                  0);
    }
    // Ten frames: 0.4 s at 25 fps. The file is encoded on the first call only, so tests can call
    // clip() again in an expectation and get the same path cheaply.
    std::string clip() {
        const fs::path p = home.root() / "clip.mp4";
        if (!fs::exists(p)) make(p, "-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p");
        return p.string();
    }
    // As long as the clip, 0.4 s, so sound and picture match.
    std::string tone() {
        const fs::path p = home.root() / "tone.wav";
        if (!fs::exists(p)) make(p, "-f lavfi -i sine=d=0.4");
        return p.string();
    }
    // The color source has no end of its own; -frames:v 1 stops it after one picture.
    std::string still() {
        const fs::path p = home.root() / "face.png";
        if (!fs::exists(p)) make(p, "-f lavfi -i color=c=red:s=32x32 -frames:v 1");
        return p.string();
    }
    // Arguments of the k-th start of a role, counted from 0 within the test. at(k) throws if the
    // worker was started fewer times.
    std::vector<std::string> argv_of(std::string_view role, std::size_t k = 0) {
        std::vector<std::string> out;
        const auto started = events_of(role, "start");
        for (const auto& a : started.at(k)["argv"]) out.push_back(a.get<std::string>());
        // Drops argv[0], the program itself.
        return std::vector<std::string>(out.begin() + 1, out.end());
    }
    // Sets only the role's "run" entry and writes the whole control object again, so entries for
    // other roles and commands stay in force. The entry holds for later runs too, until it is
    // replaced; an empty object brings back the normal run.
    void one_shot(std::string_view role, vx::Json entry) {
        control[std::string(role)]["run"] = std::move(entry);
        vx::standin::write_control(control);
    }
    // Keeps the object's own order, so a test can tell a key replaced in place from one appended.
    static std::vector<std::string> keys(const vx::Json& job) {
        std::vector<std::string> out;
        for (auto it = job.begin(); it != job.end(); ++it) out.push_back(it.key());
        return out;
    }
};

// Calls lipsync_args directly, so no worker starts and the letters merely stand in for paths.
TEST_F(FaceOps, LipsyncCardNumbersTakeTheirKindOrTheDefault) {
    using V = std::vector<std::string>;
    const V head = {"--run", "V", "A", "O"};
    // The integer options accept only JSON integers: fps 30 passes, but 30.5, "30" and even 30.0
    // leave it at 25. Range matters for some: extra_margin -4 is kept while left_cheek_width -4
    // falls back to 90, and steps 0 is kept. The fractional options take integers as well, and
    // whole values print without a point, so 2.0 becomes "2". An empty parsing_mode is passed on
    // as an empty argument.
    const struct {
        std::string backend;
        vx::Json args;
        V want;  // after --run V A O, before --work W
    } cases[] = {
        {"musetalk", vx::Json::object(),
         {"--fps", "25", "--extra-margin", "10", "--expand", "1.5", "--mode", "jaw", "--left-cheek", "90",
          "--right-cheek", "90", "--bbox-smooth", "0.8"}},
        {"musetalk", {{"fps", 30}, {"extra_margin", -4}, {"left_cheek_width", -4}, {"parsing_mode", ""},
                      {"expand", 2.0}, {"bbox_smooth", 1}, {"right_cheek_width", 7}},
         {"--fps", "30", "--extra-margin", "-4", "--expand", "2", "--mode", "", "--left-cheek", "90",
          "--right-cheek", "7", "--bbox-smooth", "1"}},
        {"latentsync", vx::Json::object(), {"--fps", "25", "--steps", "20", "--guidance", "1.5"}},
        {"latentsync", {{"fps", 30.5}, {"steps", "30"}, {"guidance", 2}}, {"--fps", "25", "--steps", "20", "--guidance", "2"}},
        {"latentsync", {{"fps", 30.0}}, {"--fps", "25", "--steps", "20", "--guidance", "1.5"}},
        {"latentsync", {{"fps", "30"}, {"steps", 0}}, {"--fps", "25", "--steps", "0", "--guidance", "1.5"}},
    };
    for (const auto& c : cases) {
        V want = head;
        want.insert(want.end(), c.want.begin(), c.want.end());
        want.insert(want.end(), {"--work", "W"});
        // Comparing whole vectors checks the order of the options as well as their values.
        EXPECT_EQ(face_ops::lipsync_args(c.backend, c.args, "V", "A", "O", "W"), want) << c.backend << c.args;
    }
}

TEST_F(FaceOps, LipsyncCardRunsTheChosenWorkerOnce) {
    auto r = dispatch("lipsync:video.lipsync", {{"video", clip()}, {"audio", tone()}});
    ASSERT_TRUE(r) << r.error();
    const std::string out = (*r)["video"];
    EXPECT_TRUE(fresh_artifact(out, "musetalk_", ".mp4")) << out;
    EXPECT_GT(fs::file_size(out), 0u);
    auto argv = argv_of(kMuse);
    // After --run the paths are positional: video, audio, output. The output has to be the same
    // path the node returned.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
              (std::vector<std::string>{"--run", clip(), tone(), out}));
    EXPECT_EQ(argv.at(argv.size() - 2), "--work");
    EXPECT_TRUE(fresh_artifact(argv.back(), "work_musetalk_")) << argv.back();
    // The worker runs in the data home, the folder against which the relative path in the next
    // test is resolved.
    EXPECT_EQ(events_of(kMuse, "start").at(0)["cwd"], home.data_home().string());

    // Only the model differs. Starts are counted per role, so index 0 is again the right one.
    ASSERT_TRUE(dispatch("lipsync:video.lipsync", {{"video", clip()}, {"audio", tone()}, {"model", "latentsync"}}));
    argv = argv_of(kLatent);
    EXPECT_THAT(argv, ::testing::Contains("--steps"));
    EXPECT_TRUE(fresh_artifact(argv.back(), "work_latentsync_")) << argv.back();
}

TEST_F(FaceOps, LipsyncCardFailuresQuoteTheLog) {
    // A blank string counts as missing, just like an absent key.
    EXPECT_EQ(text(dispatch("lipsync:video.lipsync", {{"video", " "}, {"audio", tone()}})), "error: 缺少必填输入「video」");
    EXPECT_EQ(text(dispatch("lipsync:video.lipsync", {{"video", clip()}})), "error: 缺少必填输入「audio」");
    one_shot(kMuse, {{"fail", "exit:3"}, {"stderr", {"模型缺失"}}});
    EXPECT_EQ(text(dispatch("lipsync:video.lipsync", {{"video", clip()}, {"audio", tone()}})),
              "error: musetalk 退出码 Some(3)\n模型缺失");
    // Exit 0 without the video is no success.
    one_shot(kMuse, {{"fail", "no_output"}, {"stderr", {"半途"}}});
    // The quoted log holds the configured stderr line and then the progress steps. The run that
    // exited with 3 above stopped before any step, so its message has none.
    EXPECT_EQ(text(dispatch("lipsync:video.lipsync", {{"video", clip()}, {"audio", tone()}})),
              "error: musetalk worker 未返回产物\n半途\nstep 1/4\nstep 2/4\nstep 3/4\nstep 4/4");
    // A relative path that starts with "-" reaches the worker as a path.
    fs::copy_file(clip(), home.data_home() / "-clip.mp4");
    // Clears the no_output setting, which would otherwise fail this run too.
    one_shot(kMuse, vx::Json::object());
    ASSERT_TRUE(dispatch("lipsync:video.lipsync", {{"video", "-clip.mp4"}, {"audio", tone()}}));
    // Index 2 because the two failing runs above were starts 0 and 1; the calls with a missing
    // input started no worker.
    EXPECT_EQ(argv_of(kMuse, 2).at(1), (home.data_home() / "-clip.mp4").string());
}

TEST_F(FaceOps, LipStepRequestsAndReplies) {
    // The caller supplies "out" and "cmd" on purpose, to show which of its keys the step
    // overwrites.
    auto meta = dispatch("musetalk:lip.face_align", {{"video", clip()}, {"out", "keep"}, {"cmd", "x"}, {"fps", 25}});
    ASSERT_TRUE(meta) << meta.error();
    vx::Json job = jobs(kMuse).at(0);
    // "cmd" keeps its place and gets the step's command, "out" passes through as plain data, and
    // "out_dir" is appended.
    EXPECT_EQ(keys(job), (std::vector<std::string>{"video", "out", "cmd", "fps", "out_dir"}));
    EXPECT_EQ(job["cmd"], "op_face_align");
    EXPECT_EQ(job["out"], "keep");
    const std::string dir = job["out_dir"];
    EXPECT_TRUE(fresh_artifact(dir, "work_musetalk_meta_")) << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    // The work folder made for the job is also the result: its path comes back as "meta".
    EXPECT_EQ(text(meta), vx::json::write(vx::Json{{"meta", dir}}));
    EXPECT_EQ(inits(kMuse).at(0), vx::Json({{"cmd", "init"}}));

    // Reply shapes: a text output serves any port; an outputs element by its key.
    reply_with(kMuse, "op_denoise", R"({"outputs":[{"meta":"M"},{"faces":"F"}]})");
    EXPECT_EQ(text(dispatch("musetalk:lip.denoise", {{"features", "a"}, {"meta", "b"}})), R"({"faces":"F"})");
    reply_with(kMuse, "op_denoise", R"({"output":"T"})");
    EXPECT_EQ(text(dispatch("musetalk:lip.denoise", vx::Json::object())), R"({"faces":"T"})");
    reply_with(kMuse, "op_denoise", R"({"output":{"other":"x"}})");
    // A reply object without the expected port is an error, although it does contain another
    // value.
    EXPECT_EQ(text(dispatch("musetalk:lip.denoise", vx::Json::object())),
              "error: musetalk 算子 lip.denoise 没有返回 `faces`");
    // All four jobs ran in one process, so the missing port did not cost the session.
    EXPECT_EQ(starts(kMuse), 1u);

    // The operation is called directly with an altered capability, so that the name reaches its
    // own parser. The checks go in stages: "lip" has no dot, "lipx" is an unknown prefix, and
    // "lip.blend" has a known prefix but an unknown step.
    vx::records::NodeType t = catalogue("musetalk:lip.face_align");
    for (auto [capability, want] : {std::pair{"lip", "口型算子名无效：lip"}, {"lipx.face_align", "未知的口型后端：lipx"},
                                    {"lip.blend", "未知的口型算子：lip.blend"}}) {
        t.capability = capability;
        EXPECT_EQ(text(face_ops::lip_step_op(*run, t, vx::Json::object(), node.context())),
                  std::string("error: ") + want);
    }
}

// Audio features and face metadata are made separately, meet in denoise, and restore joins the
// faces with the original clip and sound. Each ASSERT guards the dereference in the step after it.
TEST_F(FaceOps, LatentsyncStepsRunOnOneSessionToAVideo) {
    auto features = dispatch("latentsync:ls.audio_features", {{"audio", tone()}});
    ASSERT_TRUE(features) << features.error();
    auto meta = dispatch("latentsync:ls.face_align", {{"video", clip()}});
    ASSERT_TRUE(meta) << meta.error();
    auto faces = dispatch("latentsync:ls.denoise", {{"features", (*features)["features"]}, {"meta", (*meta)["meta"]}});
    ASSERT_TRUE(faces) << faces.error();
    auto video = dispatch("latentsync:ls.restore", {{"video", clip()}, {"audio", tone()}, {"meta", (*meta)["meta"]},
                                                    {"faces", (*faces)["faces"]}});
    ASSERT_TRUE(video) << video.error();
    EXPECT_TRUE(fresh_artifact((*video)["video"].get<std::string>(), "latentsync_", ".mp4")) << *video;
    EXPECT_GT(fs::file_size((*video)["video"].get<std::string>()), 0u);
    EXPECT_EQ(starts(kLatent), 1u);
    const auto lines = events_of(kLatent, "stdin");
    EXPECT_EQ(lines.at(0)["line"], vx::Json({{"cmd", "init_pipeline"}}));
    EXPECT_EQ(lines.size(), 5u) << "one init, four steps";
    EXPECT_FALSE(lines.at(2)["line"].contains("fps")) << "the steps add no defaults";
}

TEST_F(FaceOps, PortraitCardCommandLine) {
    const std::string img = still(), drv = clip();
    // A value of the wrong kind or range becomes 0: 23.976, 24.0, "300" and -1 do, while the
    // integers 24 and 300 pass.
    const struct {
        vx::Json extra;
        std::string fps, frames;
    } cases[] = {
        {vx::Json::object(), "0", "0"},
        {{{"fps", 24}, {"max_frames", 300}}, "24", "300"},
        {{{"fps", 23.976}, {"max_frames", -1}}, "0", "0"},
        {{{"fps", 24.0}, {"max_frames", "300"}}, "0", "0"},
    };
    one_shot(kPortrait, {{"fail", "no_output"}});  // quick: the command line is what is looked at
    std::size_t k = 0;
    for (const auto& c : cases) {
        vx::Json args = {{"image", img}, {"driving_video", drv}};
        args.update(c.extra);
        EXPECT_THAT(text(dispatch("liveportrait:video.face_drive", args)),
                    ::testing::StartsWith("error: liveportrait worker 未返回产物"));
        // Each dispatch of the card starts a new process, so the k-th start belongs to the k-th
        // case.
        const auto argv = argv_of(kPortrait, k++);
        // Ten arguments: --run with three paths, two options with their values, and --work with
        // its folder. Fatal, because fixed positions are read below.
        ASSERT_EQ(argv.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3), (std::vector<std::string>{"--run", img, drv}));
        EXPECT_TRUE(fresh_artifact(argv[3], "liveportrait_", ".mp4"));
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.begin() + 8),
                  (std::vector<std::string>{"--fps", c.fps, "--max-frames", c.frames}))
            << c.extra;
        EXPECT_EQ(argv[8], "--work");
        EXPECT_TRUE(fresh_artifact(argv[9], "work_liveportrait_"));
    }

    // The cases above left work folders behind; without this the emptiness check would see them.
    // is_empty throws on a missing folder, so the rejected dispatch must have made the artifacts
    // folder again.
    fs::remove_all(artifacts());
    EXPECT_EQ(text(dispatch("liveportrait:video.face_drive", {{"image", img}})), "error: 缺少必填输入「driving_video」");
    EXPECT_TRUE(fs::is_empty(artifacts())) << "no artifact or work folder before the inputs are checked";

    one_shot(kPortrait, vx::Json::object());
    auto r = dispatch("liveportrait:video.face_drive", {{"image", img}, {"driving_video", drv}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(fs::file_size((*r)["video"].get<std::string>()), 0u);
}

// Prepare and motion feed animate, and pasteback needs the prepared source again next to the
// animated frames.
TEST_F(FaceOps, PortraitStepsShareOneSessionStartedOnce) {
    auto source = dispatch("liveportrait:lp.prepare", {{"image", still()}});
    ASSERT_TRUE(source) << source.error();
    auto driving = dispatch("liveportrait:lp.motion", {{"video", clip()}});
    ASSERT_TRUE(driving) << driving.error();
    auto frames = dispatch("liveportrait:lp.animate", {{"source", (*source)["source"]}, {"driving", (*driving)["driving"]}});
    ASSERT_TRUE(frames) << frames.error();
    auto video = dispatch("liveportrait:lp.pasteback", {{"source", (*source)["source"]}, {"frames", (*frames)["frames"]}});
    ASSERT_TRUE(video) << video.error();

    // Jobs are listed without the init, in dispatch order: 0 prepare, 1 motion, 2 animate, 3
    // pasteback.
    const auto js = jobs(kPortrait);
    EXPECT_EQ(keys(js[0]), (std::vector<std::string>{"image", "cmd", "out_dir"}));
    EXPECT_EQ(js[0]["cmd"], "op_prepare");
    EXPECT_TRUE(fresh_artifact(js[0]["out_dir"].get<std::string>(), "work_liveportrait_source_"));
    // Unlike the card, which sends 0 for an unset number, the motion step leaves both keys out.
    EXPECT_FALSE(js[1].contains("fps"));
    EXPECT_FALSE(js[1].contains("max_frames"));
    EXPECT_TRUE(fresh_artifact(js[3]["out"].get<std::string>(), "liveportrait_", ".mp4"));
    EXPECT_EQ((*video)["video"], js[3]["out"]);
    EXPECT_GT(fs::file_size((*video)["video"].get<std::string>()), 0u);
    EXPECT_EQ(starts(kPortrait), 1u);
    // The whole list is compared, so a second init would fail here. This worker's init also
    // carries its model folder.
    EXPECT_EQ(inits(kPortrait),
              (std::vector<vx::Json>{{{"cmd", "init"}, {"model_dir", (models() / "liveportrait").string()}}}));

    // "lp.warp" is well formed but names no known step, whereas "lp" has no dot and is rejected as
    // malformed.
    vx::records::NodeType t = catalogue("liveportrait:lp.prepare");
    t.capability = "lp.warp";
    EXPECT_EQ(text(face_ops::portrait_step_op(*run, t, vx::Json::object(), node.context())),
              "error: 未知的面部驱动算子：lp.warp");
    t.capability = "lp";
    EXPECT_EQ(text(face_ops::portrait_step_op(*run, t, vx::Json::object(), node.context())),
              "error: 面部驱动算子名无效：lp");
}

}  // namespace

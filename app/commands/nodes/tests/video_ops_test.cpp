// The video nodes on the stand-in LTX-2 and H3 workers: the jobs and
// environments they send, the budget line from hw.json or a fake
// nvidia-smi, the reply keys of each family, the H3 reference and guide
// rules, the LTX-2 steps, and when a running "ltx2" process is reused.
#include "node_ops_fixture.h"

#include "fake_gpu.h"
#include "vx/flow/nodes/video_ops.h"
#include "vx/flow/resources/hw_monitor.h"
#include "vx/shell/output_dirs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;

namespace {

constexpr std::string_view kLtx2 = "vexlume-ltx2-worker";
constexpr std::string_view kH3 = "vexlume-h3-worker";

class VideoOps : public NodeOps {
protected:
    // The file holds a single byte, as these tests need a path that exists and not real media.
    std::string media(std::string name) {
        vx::testing::write_file(home.root() / name, "x");
        return (home.root() / name).string();
    }
    // Asking for a start that never happened throws through at(), so a test fails there instead of
    // reading another start's environment.
    vx::Json start_env(std::string_view role, std::size_t k = 0) { return events_of(role, "start").at(k)["env"]; }
    std::size_t artifact_count() const {
        std::error_code ec;
        // A missing folder counts as zero, because opening a directory iterator on it would throw.
        return fs::exists(artifacts(), ec) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(artifacts()), {}))
                                           : 0;
    }
    // Small, quick clips from the stand-in.
    static vx::Json clip(vx::Json extra = vx::Json::object()) {
        vx::Json args = {{"prompt", "灯塔"}, {"width", 64}, {"height", 48}, {"frames", 4}};
        // The extras replace the defaults, so a test can blank the prompt, and new keys are added
        // behind the four basic ones. The key order checked in the job test builds on that.
        args.update(extra);
        return args;
    }
};

TEST_F(VideoOps, Ltx2JobMovesKeysSplitsLorasAndNamesTheFile) {
    const std::string img = media("first.png");
    // The lora text is split at commas, the names are trimmed and empty ones dropped, so "A, ,B"
    // gives A and B.
    auto r = dispatch("ltx2:video.t2v", clip({{"image", img}, {"guidance", 3}, {"negative", "糊"}, {"loras", "A, ,B"},
                                              {"strength", 1}}));
    ASSERT_TRUE(r) << r.error();
    const vx::Json job = jobs(kLtx2).at(0);
    // Each move takes its key out (the last member fills the gap) and appends the new name.
    std::vector<std::string> order;
    for (auto it = job.begin(); it != job.end(); ++it) order.push_back(it.key());
    // Taking image out moves strength into its place and adds source_image at the end. Taking
    // guidance out moves source_image there and adds guidance_scale. Taking negative out moves
    // guidance_scale there and adds negative_prompt, while loras keeps its place. The command and
    // the output path come last.
    EXPECT_EQ(order, (std::vector<std::string>{"prompt", "width", "height", "frames", "strength", "source_image",
                                               "guidance_scale", "loras", "negative_prompt", "cmd", "output"}));
    EXPECT_EQ(job["source_image"], img);
    // The written text is compared to show that the whole number 3 is sent as 3.0.
    EXPECT_EQ(vx::json::write(job["guidance_scale"]), "3.0");
    EXPECT_EQ(job["negative_prompt"], "糊");
    EXPECT_EQ(job["loras"], vx::Json::array({"A", "B"}));
    EXPECT_EQ(job["cmd"], "t2v");
    for (auto gone : {"image", "guidance", "negative", "audio_file"}) EXPECT_FALSE(job.contains(gone)) << gone;
    EXPECT_TRUE(fresh_artifact(job["output"].get<std::string>(), "ltx2_", ".mp4")) << job["output"];
    EXPECT_EQ((*r)["video"], job["output"]);
    EXPECT_TRUE(fs::is_regular_file(job["output"].get<std::string>()));
    EXPECT_EQ(inits(kLtx2).at(0), vx::Json({{"cmd", "init"}, {"model_dir", (models() / "ltx-2").string()}}));

    auto chain = dispatch("ltx2:video.chain", clip({{"segments", 2}, {"motion_tail", 1}, {"loras", {"A"}}}));
    ASSERT_TRUE(chain) << chain.error();
    // The chain job is entry 1 of the same role's log. Its segments and motion_tail pass through
    // under their own names, but the loras do not reach it.
    const vx::Json second = jobs(kLtx2).at(1);
    EXPECT_EQ(second["cmd"], "chain");
    EXPECT_EQ(second["segments"], 2);
    EXPECT_EQ(second["motion_tail"], 1);
    EXPECT_FALSE(second.contains("loras"));
}

// A blank prompt and one that is not text count as empty alike. The check comes before the worker
// starts and before an output is prepared, so a refused card leaves neither a process nor a file.
TEST_F(VideoOps, Ltx2EmptyPromptStartsNothing) {
    EXPECT_EQ(text(dispatch("ltx2:video.t2v", clip({{"prompt", "   "}}))),
              "error: 提示词为空：请检查上游「提示词优化」是否真的产出了文本，或在该节点里直接填写提示词");
    EXPECT_EQ(text(dispatch("ltx2:ltx.denoise", clip({{"prompt", 5}}))),
              "error: 提示词为空：请检查上游「提示词优化」是否真的产出了文本");
    EXPECT_EQ(starts(kLtx2), 0u);
    EXPECT_EQ(artifact_count(), 0u);
}

// An audio clip after a silent one needs the audio branch on: a process of
// its own. The budget is not compared, and the steps that set no switch
// take whatever process runs.
TEST_F(VideoOps, AudioSwitchesDecideWhetherTheLtx2ProcessIsReused) {
    const std::string wav = media("voice.wav");
    // A clip without sound starts the first process, with both audio switches set.
    ASSERT_TRUE(dispatch("ltx2:video.t2v", clip()));
    vx::Json env = start_env(kLtx2);
    EXPECT_EQ(env["VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH"], "1");
    EXPECT_EQ(env["VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING"], "1");
    EXPECT_EQ(env["VEXLUME_LTX2_GEMMA_DEVICE"], "cpu");
    EXPECT_EQ(env["VEXLUME_LTX2_MAX_RESIDENT_GB"], "12");  // no GPU here

    reply_with(kLtx2, "t2v", R"({"output":"C"})");  // the file named is empty: no real audio to mux
    ASSERT_TRUE(dispatch("ltx2:video.t2v", clip({{"audio", wav}})));
    // The count is asserted first because the lines below read the second start and the second
    // job.
    ASSERT_EQ(starts(kLtx2), 2u);
    EXPECT_EQ(jobs(kLtx2).at(1)["audio_file"], wav);
    env = start_env(kLtx2, 1);
    // With sound the switches are left out altogether and not set to "0".
    EXPECT_FALSE(env.contains("VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH"));
    EXPECT_FALSE(env.contains("VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING"));

    // Another audio clip and an encode step: the same process.
    ASSERT_TRUE(dispatch("ltx2:video.t2v", clip({{"audio", wav}})));
    reply_with(kLtx2, "op_encode", R"({"output":{"video":"V"}})");
    ASSERT_TRUE(dispatch("ltx2:ltx.encode", {{"frames", "F"}}));
    EXPECT_EQ(starts(kLtx2), 2u);
    // A silent denoise after them: a third.
    reply_with(kLtx2, "op_denoise", R"({"output":{"latents":"L"}})");
    // The running process was started without the switches, and a silent denoise asks for them, so
    // it cannot be reused.
    ASSERT_TRUE(dispatch("ltx2:ltx.denoise", clip()));
    ASSERT_EQ(starts(kLtx2), 3u);
    EXPECT_EQ(start_env(kLtx2, 2)["VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH"], "1");
    EXPECT_EQ(start_env(kLtx2, 2)["VEXLUME_LTX2_DISABLE_AUDIO_CONDITIONING"], "1");
}

TEST_F(VideoOps, BudgetLineFromHwJsonOrTheCard) {
    EXPECT_EQ(video_ops::budget_message(12, 19.2), "显存预算 12GB / 模型 19.2GB → transformer 需流式搬运（慢）");
    // A budget equal to the model size already counts as enough, so streaming is reported only
    // when the budget is smaller.
    EXPECT_EQ(video_ops::budget_message(12, 12.0), "显存预算 12GB / 模型 12.0GB → transformer 可全量常驻");

    vx::app::test::GpuHome gpu;  // its own data home, with a PATH of its own
    auto gpu_run = vx::app::flow::testing::make_run(gpu);
    gpu_run->workers["ltx2"] = WorkerSpec{vx::standin::role_exe(kLtx2), {}, {}};
    const fs::path transformer = gpu.data_home() / "models" / "ltx-2" / "transformer";
    fs::create_directories(transformer);
    // Only the .safetensors files count: 19,200,000,000 plus 1,000 bytes still prints as 19.2 GB.
    // If huge.bin were included, the line would say 59.2.
    for (auto [name, bytes] : {std::pair{"a.safetensors", 19'200'000'000ull}, {"b.safetensors", 1'000ull},
                               {"huge.bin", 40'000'000'000ull}}) {
        const int fd = ::open((transformer / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Setting the length without writing data gives the files their full size while, on file
        // systems with sparse files, taking up almost no disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
    }
    auto budget_lines = [&](vx::Json args) {
        // Each call gets a fresh probe, so the lines returned belong to that one dispatch.
        vx::app::flow::testing::NodeProbe probe;
        auto r = make_node_dispatch(*gpu_run, catalogue("ltx2:video.t2v"), args, probe.context());
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> lines;
        for (const auto& [m, f] : probe.progress())
            if (m.starts_with("显存预算")) {
                lines.push_back(m);
                EXPECT_EQ(f, std::nullopt);
            }
        return lines;
    };
    // 16 GiB card, 4 GiB used: 12288 MiB free is 12.88 GB, less 3, rounded down.
    gpu.install_smi("Card, 16384, 4096\n");
    EXPECT_EQ(budget_lines(clip()), std::vector<std::string>{"显存预算 9GB / 模型 19.2GB → transformer 需流式搬运（慢）"});
    fs::create_directories(vx::app::flow_output_dir());
    // The configured value takes the place of the one worked out from the card. At 20 against 19.2
    // the model fits, so the message changes as well.
    vx::testing::write_file(vx::app::hw_config_path(), R"({"max_resident_gb":20})");
    EXPECT_EQ(budget_lines(clip()), std::vector<std::string>{"显存预算 20GB / 模型 19.2GB → transformer 可全量常驻"});
    // The running session keeps the budget it started with.
    EXPECT_EQ(events_of(kLtx2, "start").size(), 1u);
    EXPECT_EQ(events_of(kLtx2, "start").at(0)["env"]["VEXLUME_LTX2_MAX_RESIDENT_GB"], "9");
    // The session belongs to this run and not to the fixture's, so it is ended here, before the
    // run and its home go out of scope.
    drain_sessions(*gpu_run);
}

TEST_F(VideoOps, H3JobRules) {
    const std::string p = media("guide.png"), a = media("guide.wav"), x = media("ref.png"), v = media("ref.mp4");
    // Each row adds arguments to a basic clip and names one job key with its expected value. A
    // negative seed, a zero width, a blank lora and blank references are left out. A guide becomes
    // path@frame, where a missing or fractional frame gives 0 and -1 is kept. The sound guide uses
    // its own frame number, so 3 wins over the picture's 9.
    struct Case {
        vx::Json args;
        std::string key;
        // No value means that the key must be absent from the job, which is a stricter demand than
        // null.
        std::optional<vx::Json> want;
    } cases[] = {
        {{{"seed", -1}}, "seed", std::nullopt},
        {{{"seed", 42}}, "seed", 42},
        {{{"width", 0}, {"height", 48}}, "width", std::nullopt},
        {{{"guide_image", p}, {"guide_frame", 12}}, "guides", vx::Json::array({p + "@12"})},
        {{{"guide_image", p}}, "guides", vx::Json::array({p + "@0"})},
        {{{"guide_image", p}, {"guide_frame", -1}}, "guides", vx::Json::array({p + "@-1"})},
        {{{"guide_image", p}, {"guide_frame", 2.5}}, "guides", vx::Json::array({p + "@0"})},
        {{{"guide_audio", a}, {"guide_audio_frame", 3}, {"guide_frame", 9}}, "guide_audios", vx::Json::array({a + "@3"})},
        {{{"ref_image", ""}, {"ref_image2", x}}, "ref_images", vx::Json::array({x})},
        {{{"ref_image", " "}, {"ref_video3", v}}, "ref_images", std::nullopt},
        {{{"ref_video3", v}}, "ref_videos", vx::Json::array({v})},
        {{{"lora", "  "}, {"preset", "gb24"}}, "lora", std::nullopt},
        {{{"last_frame", x}}, "last_image", x},
    };
    // The scripted answer names a video, so each row checks only the job that was sent.
    reply_with(kH3, "video.av.t2v", R"({"output":{"video":"V"}})");
    for (const auto& c : cases) {
        vx::Json args = {{"prompt", " 一只猫 "}, {"seconds", 1}, {"width", 64}, {"height", 48}};
        // The row's arguments go in last, so that the width of 0 replaces the basic 64.
        args.update(c.args);
        auto r = dispatch("h3:video.av.t2v", args);
        ASSERT_TRUE(r) << r.error() << args;
        const vx::Json job = jobs(kH3).back();
        if (c.want) EXPECT_EQ(job[c.key], *c.want) << args;
        else EXPECT_FALSE(job.contains(c.key)) << args;
        // These names belong to the card, and the worker must not see them: they are renamed,
        // merged into lists or, like preset, used elsewhere.
        for (auto gone : {"guide_frame", "guide_audio_frame", "guide_image", "guide_audio", "preset", "ref_image",
                          "ref_image2", "last_frame"})
            EXPECT_FALSE(job.contains(gone)) << gone << args;
        EXPECT_EQ(job["cmd"], "video.av.t2v");
        EXPECT_EQ(job["prompt"], " 一只猫 ");
        EXPECT_TRUE(fresh_artifact(job["out"].get<std::string>(), "h3_", ".mp4")) << job["out"];
    }
    // There is one init for the whole table. The preset is part of the init and not of the job, so
    // the later row asking for gb24 runs on the process that was started with gb12.
    EXPECT_EQ(inits(kH3), std::vector<vx::Json>({{{"cmd", "init"}, {"model_dir", (models() / "h3").string()},
                                                  {"preset", "gb12"}, {"keep", false}}}));
    const vx::Json env = start_env(kH3);
    EXPECT_EQ(env["VEXLUME_OUTPUT_DIR"], artifacts().string());
    // The worker's own answer: its file is the output.
    vx::standin::write_control(vx::Json::object());
    auto r = dispatch("h3:video.av.i2v", {{"prompt", "p"}, {"seconds", 0.5}, {"width", 64}, {"height", 48}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["video"], jobs(kH3).back()["out"]);
    EXPECT_TRUE(fs::is_regular_file((*r)["video"].get<std::string>()));
}

// A reference picture or video clashes with a first or a last frame, and the two conflict cases
// cover one of each. These refusals and the blank prompt are settled before the worker starts.
TEST_F(VideoOps, H3ReferenceAndFrameConflict) {
    const std::string x = media("ref.png"), i = media("first.png");
    const std::string conflict =
        "error: 参考图和首尾帧不能同时用：要锁住起止画面请换成「图生视频」（H3 i2v）那张卡；参考生视频只用参考图 / "
        "参考视频 / 参考音频";
    EXPECT_EQ(text(dispatch("h3:video.av.ref2v", {{"prompt", "p"}, {"ref_image", x}, {"image", i}})), conflict);
    EXPECT_EQ(text(dispatch("h3:video.av.ref2v", {{"prompt", "p"}, {"ref_video", x}, {"last_frame", i}})), conflict);
    EXPECT_EQ(text(dispatch("h3:video.av.ref2v", {{"prompt", "  "}, {"ref_image", x}})), "error: 缺少必填输入「prompt」");
    EXPECT_EQ(starts(kH3), 0u);
    // A blank image leaves the last frame out of it; reference audios never conflict.
    reply_with(kH3, "video.av.ref2v", R"({"output":{"video":"V"}})");
    // The blank image key is what makes the difference here: a last frame without that key was
    // refused above.
    EXPECT_EQ(text(dispatch("h3:video.av.ref2v", {{"prompt", "p"}, {"ref_image", x}, {"image", " "}, {"last_frame", i}})),
              R"({"video":"V"})");
    EXPECT_EQ(text(dispatch("h3:video.av.ref2v", {{"prompt", "p"}, {"ref_audio", x}, {"image", i}})), R"({"video":"V"})");
}

// The first row carries both keys, and LTX-2 takes path where H3 takes video. A bare string is
// accepted by both families, while a file key is read by neither and gives an error naming the
// family.
TEST_F(VideoOps, EachFamilyReadsItsOwnReplyKeys) {
    const struct {
        std::string line, ltx2, h3;
    } cases[] = {
        {R"({"outputs":[{"path":"A","video":"B"}]})", R"({"video":"A"})", R"({"video":"B"})"},
        {R"({"output":"C"})", R"({"video":"C"})", R"({"video":"C"})"},
        {R"({"output":{"file":"D"}})", "error: ltx2 worker 返回里没有视频路径", "error: h3 worker 返回里没有视频路径"},
    };
    for (const auto& c : cases) {
        // Both workers get the same line, so a difference in the answers comes from the node's
        // reading of it.
        reply_with(kLtx2, "t2v", c.line);
        reply_with(kH3, "video.av.i2v", c.line);
        EXPECT_EQ(text(dispatch("ltx2:video.t2v", clip())), c.ltx2) << c.line;
        EXPECT_EQ(text(dispatch("h3:video.av.i2v", {{"prompt", "p"}})), c.h3) << c.line;
    }
}

// The three steps hand their results on by path: latents from denoise, frames and sound from
// decode, then the finished video from encode. Each step has its own command and its own names for
// the inputs.
TEST_F(VideoOps, LtxStepJobsAndReplies) {
    const std::string wav = media("a.wav");
    reply_with(kLtx2, "op_denoise", R"({"output":{"latents":"L"}})");
    reply_with(kLtx2, "op_decode", R"({"output":{"frames":"F","audio":"A"}})");
    reply_with(kLtx2, "op_encode", R"({"output":"V"})");
    EXPECT_EQ(text(dispatch("ltx2:ltx.denoise", clip({{"seed", -5}, {"audio", wav}, {"loras", "x"}}))), R"({"latents":"L"})");
    EXPECT_EQ(text(dispatch("ltx2:ltx.decode", {{"latents", "L"}})), R"({"frames":"F","audio":"A"})");
    EXPECT_EQ(text(dispatch("ltx2:ltx.encode", {{"frames", "F"}, {"audio", "A"}, {"fps", 12}})), R"({"video":"V"})");
    auto sent = jobs(kLtx2);
    // The size is asserted before the entries are read by index.
    ASSERT_EQ(sent.size(), 3u);
    // A negative seed is dropped from the job here as well, as it is for H3.
    EXPECT_FALSE(sent[0].contains("seed"));
    EXPECT_EQ(sent[0]["audio_file"], wav);
    EXPECT_EQ(sent[0]["loras"], vx::Json::array({"x"}));
    EXPECT_EQ(sent[0]["cmd"], "op_denoise");
    EXPECT_TRUE(fresh_artifact(sent[0]["out_dir"].get<std::string>(), "work_ltx2_latents_")) << sent[0]["out_dir"];
    // The folder for the latents exists after the step, even though the scripted answer names
    // another path.
    EXPECT_TRUE(fs::is_directory(sent[0]["out_dir"].get<std::string>()));
    // What decode takes as latents reaches the worker as bundle_dir.
    EXPECT_EQ(sent[1]["bundle_dir"], "L");
    EXPECT_THAT(sent[1]["out_dir"].get<std::string>(), ::testing::HasSubstr("/work_ltx2_frames_"));
    // Taking frames out moves fps, the last key, to the front, and frames_dir is added behind
    // audio. Here the output path comes before the command, the other way round from the clip job.
    // The doubled braces are literal ones for fmt.
    EXPECT_EQ(vx::json::write(sent[2]), fmt::format(R"({{"fps":12,"audio":"A","frames_dir":"F","output":"{}","cmd":"op_encode"}})",
                                                     sent[2]["output"].get<std::string>()));
    // The denoise with sound started the process: no switches in its environment.
    const vx::Json env = start_env(kLtx2);
    EXPECT_FALSE(env.contains("VEXLUME_LTX_DEBUG_DISABLE_AUDIO_BRANCH"));
    // Decode and encode ran in the process that denoise had started.
    EXPECT_EQ(starts(kLtx2), 1u);

    // A bare string is taken as the step's main output. From an outputs list only the frames are
    // read and the audio is lost, whereas the single output object above gave both. A reply
    // without the main key is an error that names the step and the key.
    const struct {
        std::string key, line, want;
    } replies[] = {
        {"ltx2:ltx.decode", R"({"output":"F"})", R"({"frames":"F"})"},
        {"ltx2:ltx.decode", R"({"outputs":[{"frames":"F","audio":"A"}]})", R"({"frames":"F"})"},
        {"ltx2:ltx.denoise", R"({"output":{"frames":"F"}})", "error: ltx2 算子 ltx.denoise 没有返回 `latents`"},
    };
    for (const auto& r : replies) {
        reply_with(kLtx2, r.key == "ltx2:ltx.decode" ? "op_decode" : "op_denoise", r.line);
        // The same clip arguments serve both steps, because denoise would refuse an empty prompt
        // before it reached the reply.
        EXPECT_EQ(text(dispatch(r.key, clip())), r.want) << r.line;
    }
}

// Encode is the first step to run here, so the environment is its own: neither the audio switches
// nor a memory budget are set.
TEST_F(VideoOps, EncodeSetsOnlyTheDeviceAndBadStepNamesFail) {
    reply_with(kLtx2, "op_encode", R"({"output":"V"})");
    ASSERT_TRUE(dispatch("ltx2:ltx.encode", {{"frames", "F"}}));
    std::vector<std::string> ltx_vars;
    const vx::Json env = start_env(kLtx2);
    // The prefix has no 2 in it, so that it catches the VEXLUME_LTX_ names as well as the
    // VEXLUME_LTX2_ ones.
    for (auto it = env.begin(); it != env.end(); ++it)
        if (it.key().starts_with("VEXLUME_LTX")) ltx_vars.push_back(it.key());
    EXPECT_EQ(ltx_vars, std::vector<std::string>{"VEXLUME_LTX2_GEMMA_DEVICE"});

    auto type = catalogue("ltx2:ltx.decode");
    // A name without a dot is invalid, while a well-formed name that is not a known step is
    // reported as unknown.
    for (auto [capability, want] : {std::pair{"ltxdecode", "视频算子名无效：ltxdecode"}, {"ltx.blend", "未知的视频算子：ltx.blend"}}) {
        type.capability = capability;
        // The operator is called directly with a changed capability, because dispatch takes its
        // types from the catalogue. The arguments are empty, so the name is checked before any
        // input is asked for.
        EXPECT_EQ(text(video_ops::ltx_operator_op(*run, type, vx::Json::object(), node.context())),
                  std::string("error: ") + want);
    }
}

}  // namespace

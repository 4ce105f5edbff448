// The FLUX operator and instruction edit nodes on the stand-in image
// workers: routing to "flux" or "sd15", the jobs they send, the replies they
// accept, the LoRA name rule, and the qwen session's init and GPU turn.
#include "node_ops_fixture.h"

#include "vx/flow/nodes/flux_ops.h"
#include "vx/flow/nodes/pixels.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;

namespace {

// Each name selects one worker's record, so a test can tell which process a job went to and also
// that another one received nothing.
constexpr std::string_view kFlux = "vexlume-flux-worker";
constexpr std::string_view kSd15 = "vexlume-sd15-worker";
constexpr std::string_view kQwen = "vexlume-qwen-worker";

class FluxOps : public NodeOps {
protected:
    // A small PNG of the given size.
    std::string png(std::string name, int w = 32, int h = 24) {
        // Inputs are written to the home's root, apart from the artifacts folder, so they cannot
        // be taken for files that a node made.
        const fs::path p = home.root() / name;
        EXPECT_TRUE(pixels::write_png(p, pixels::Image::filled(w, h, {10, 20, 30, 255})));
        return p.string();
    }
    // Gives a path argument a real file to name; the content is a bare JSON object, as the tests
    // using it check only the path in the job.
    std::string file(std::string name) {
        vx::testing::write_file(home.root() / name, "{}");
        return (home.root() / name).string();
    }
};

TEST_F(FluxOps, Sd15OnlyForTheExactModelNameOfTheByModelRows) {
    const std::string image = png("in.png");
    struct Case {
        std::string key;
        vx::Json model;
        std::string_view role;
    } cases[] = {
        {"latent:latent.sample", "sd15", kSd15},   {"latent:latent.sample", "SD15", kFlux},
        {"latent:latent.sample", "sd15 ", kFlux},  {"latent:latent.sample", nullptr, kFlux},
        {"pulid:pulid.sample", "sd15", kFlux},     {"image:image.upscale", "sd15", kFlux},
    };
    // Both totals are checked after every case, so a job that went to the wrong worker fails at
    // its own row. After the second row each stands at 1, and at the end there are 5 flux jobs and
    // 1 sd15 job.
    std::size_t flux_jobs = 0, sd15_jobs = 0;
    for (const auto& c : cases) {
        vx::Json args = {{"image", image}};
        // A null in the table means that the argument is absent, not that null is sent.
        if (!c.model.is_null()) args["model"] = c.model;
        ASSERT_TRUE(dispatch(c.key, args)) << c.key << args;
        (c.role == kSd15 ? sd15_jobs : flux_jobs)++;
        EXPECT_EQ(jobs(kFlux).size(), flux_jobs) << c.key << args;
        EXPECT_EQ(jobs(kSd15).size(), sd15_jobs) << c.key << args;
    }
    // The model parameter stays in the SD1.5 job; sessions take no init line.
    EXPECT_EQ(jobs(kSd15).at(0)["model"], "sd15");
    EXPECT_TRUE(inits(kFlux).empty());
    // Five flux jobs went out by now, all to the one process started for the first of them.
    EXPECT_EQ(starts(kFlux), 1u);
}

TEST_F(FluxOps, JobIsTheArgumentsWithCmdSetInPlace) {
    const std::string c = file("c.json"), l = file("l.json");
    // Here the arguments hold no cmd, so it is added as the last key. The jobs are compared as
    // written text, which also checks the order of the keys and the form of the numbers.
    ASSERT_TRUE(dispatch("latent:latent.sample", {{"steps", 40}, {"guidance", 4}, {"conditioning", c}, {"latent", l}}));
    ASSERT_TRUE(dispatch("latent:latent.decode", {{"cmd", "x"}, {"latent", l}}));
    ASSERT_TRUE(dispatch("image:image.upscale", {{"image", png("u.png", 10, 8)}, {"scale", 3}}));
    auto sent = jobs(kFlux);
    ASSERT_EQ(sent.size(), 3u);
    // guidance is a "number" parameter: 4 reaches the worker as 4.0.
    EXPECT_EQ(vx::json::write(sent[0]),
              fmt::format(R"({{"steps":40,"guidance":4.0,"conditioning":"{}","latent":"{}","cmd":"op_sample"}})", c, l));
    // The caller's "cmd" came first with the value "x"; the value is replaced but the key keeps
    // its place.
    EXPECT_EQ(vx::json::write(sent[1]), fmt::format(R"({{"cmd":"op_decode","latent":"{}"}})", l));
    EXPECT_EQ(sent[2]["cmd"], "upscale");
    // The worker chose its file in the artifacts folder: 10 × 8 scaled by 3.
    auto events = events_of(kFlux, "start");
    // The folders are passed in the environment when the process starts and are not part of any
    // job.
    EXPECT_EQ(events.at(0)["env"]["VEXLUME_OUTPUT_DIR"], artifacts().string());
    EXPECT_EQ(events.at(0)["env"]["VEXLUME_MODELS_DIR"], models().string());
}

TEST_F(FluxOps, ReplyPathsBecomePortsAndAnUnknownStepSendsNothing) {
    // The first two rows show that a result is read from "output" or from the first entry of
    // "outputs". A bare string fills all seven ports, as nothing says which one is meant. A value
    // that is not a string, like 7, is no path, and a reply with nothing else is an error.
    const struct {
        std::string line, want;
    } cases[] = {
        {R"({"output":{"latent":"P"}})", R"({"latent":"P"})"},
        {R"({"outputs":[{"image":"P"}]})", R"({"image":"P"})"},
        {R"({"output":"P"})",
         R"({"conditioning":"P","latent":"P","image":"P","id_emb":"P","redux_emb":"P","mask":"P","bbox":"P"})"},
        {R"({"output":{"latent":7}})", "error: FLUX 算子 latent.sample 没有产出任何结果"},
    };
    for (const auto& c : cases) {
        reply_with(kFlux, "op_sample", c.line);
        EXPECT_EQ(text(dispatch("latent:latent.sample", vx::Json::object())), c.want) << c.line;
    }
    // The catalogue entry is copied and only its capability changed, then the operator is called
    // directly, so that its own check has to refuse the step.
    auto type = catalogue("latent:latent.sample");
    type.capability = "latent.bogus";
    EXPECT_EQ(text(flux_ops::flux_operator_op(*run, type, vx::Json::object(), node.context())),
              "error: 未知的 FLUX 算子：latent.bogus");
    // One job for each row and none for the unknown step, which was turned down before anything
    // reached the running worker.
    EXPECT_EQ(jobs(kFlux).size(), std::size(cases));
}

TEST_F(FluxOps, EditJobCarriesPromptImagesAndOutNeverThePorts) {
    const std::string a = png("a.png", 40, 30), b = png("b.png");
    // With only the second port filled, its picture becomes the first and only entry of the list;
    // no gap is left for the missing one.
    auto only_second = dispatch("qwen:image.edit", {{"prompt", " 换成侧脸 "}, {"image2", b}, {"width", 16}, {"height", 12}});
    ASSERT_TRUE(only_second) << only_second.error();
    auto both = dispatch("qwen:image.edit", {{"prompt", "x"}, {"image", a}, {"image2", b}, {"lora_scale", 1}});
    ASSERT_TRUE(both) << both.error();
    auto sent = jobs(kQwen);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["images"], vx::Json::array({b}));
    // The blanks around the prompt reach the worker untouched, unlike those around a LoRA name.
    EXPECT_EQ(sent[0]["prompt"], " 换成侧脸 ");
    EXPECT_EQ(sent[1]["images"], vx::Json::array({a, b}));
    EXPECT_EQ(vx::json::write(sent[1]["lora_scale"]), "1.0");
    for (const auto& job : sent) {
        EXPECT_FALSE(job.contains("image") || job.contains("image2")) << job;
        EXPECT_EQ(job["cmd"], "image.edit");
        // The node picks the output path itself, a new file in the artifacts folder, and the
        // worker is told to write there.
        EXPECT_TRUE(fresh_artifact(job["out"].get<std::string>(), "qwen_edit_", ".png")) << job["out"];
    }
    // The worker's file is the output: the requested size, else the first image's.
    EXPECT_EQ((*only_second)["image"], sent[0]["out"]);
    EXPECT_EQ(pixels::load_rgba((*only_second)["image"].get<std::string>())->width, 16);
    // No size was given, so the width is that of a.png, 40, and not the 32 of the second picture.
    EXPECT_EQ(pixels::load_rgba((*both)["image"].get<std::string>())->width, 40);
    // One init for both nodes, naming the model folder.
    EXPECT_EQ(inits(kQwen), std::vector<vx::Json>({{{"cmd", "init"}, {"model_dir", (models() / "qwen-image-edit").string()}}}));
}

TEST_F(FluxOps, EditSeedAndLoraRules) {
    const std::string a = png("a.png", 8, 8);
    const fs::path loras = models() / "qwen-image-edit" / "loras";
    // `extra` is laid over a valid base call, so each row changes one argument and then looks at
    // one key of the job.
    struct Case {
        vx::Json extra;
        std::string key;
        std::optional<vx::Json> want;  // none: the key is not sent
    } cases[] = {
        {{{"seed", -1}}, "seed", std::nullopt},
        {{{"seed", 42}}, "seed", 42},
        {{{"seed", -1.5}}, "seed", -1.5},
        {{{"lora", "  fast.safetensors "}}, "lora", (loras / "fast.safetensors").string()},
        {{{"lora", "   "}}, "lora", std::nullopt},
        {{{"lora", "/opt/loras/x.safetensors"}}, "lora", "/opt/loras/x.safetensors"},
        {{{"lora", 3}}, "lora", 3},
    };
    // Seed -1 is dropped, yet -1.5 is sent as it is. A LoRA name is trimmed and placed in the
    // loras folder, a blank one is left out, an absolute path is kept, and a value that is no
    // string passes through unchanged.
    for (const auto& c : cases) {
        vx::Json args = {{"prompt", "p"}, {"image", a}};
        args.update(c.extra);
        ASSERT_TRUE(dispatch("qwen:image.edit", args)) << args;
        // The session stays up across the rows and its record grows, so the last job is the one
        // just sent.
        const vx::Json job = jobs(kQwen).back();
        // The gtest macros are built so that an else after them belongs to the outer if, which
        // lets this stand without braces.
        if (c.want) EXPECT_EQ(job[c.key], *c.want) << args;
        else EXPECT_FALSE(job.contains(c.key)) << args;
    }
    // A name that climbs out of the folder fails before any file is named.
    const std::size_t sent = jobs(kQwen).size();
    // The second name does not climb at all but has an empty part between its slashes, and it is
    // refused as well. The third goes down one level and up two, so it ends outside the folder.
    for (std::string bad : {"../../x.safetensors", "sub//x.safetensors", "a/../../b"})
        EXPECT_EQ(text(dispatch("qwen:image.edit", {{"prompt", "p"}, {"image", a}, {"lora", bad}})),
                  "error: LoRA 名称不合法：" + bad);
    EXPECT_EQ(jobs(kQwen).size(), sent);
}

TEST_F(FluxOps, EditFailuresAndReplies) {
    const std::string a = png("a.png", 8, 8);
    // An image argument of blanks alone counts as no image.
    EXPECT_EQ(text(dispatch("qwen:image.edit", {{"prompt", "p"}, {"image", "   "}})),
              "error: 指令改图需要一张参考图（端口 image）");
    EXPECT_EQ(text(dispatch("qwen:image.edit", {{"image", a}})), "error: 缺少必填输入「prompt」");
    // Both mistakes are found before the session is opened, so no worker was started for them.
    EXPECT_EQ(starts(kQwen), 0u);

    const struct {
        std::string line, want;
    } cases[] = {
        {R"({"output":{"path":"P"}})", R"({"image":"P"})"},
        {R"({"outputs":[{"image":"P"}]})", R"({"image":"P"})"},
        {R"({"output":{}})", "error: qwen worker 返回里没有图片路径"},
    };
    for (const auto& c : cases) {
        reply_with(kQwen, "image.edit", c.line);
        // "P" is not a file, so the node passes on the path from the reply without opening it. An
        // empty output object has no path to give and becomes an error.
        EXPECT_EQ(text(dispatch("qwen:image.edit", {{"prompt", "p"}, {"image", a}})), c.want) << c.line;
    }
}

TEST_F(FluxOps, StartingTheEditSessionStopsARunningFluxSession) {
    ASSERT_TRUE(dispatch("latent:latent.empty", {{"width", 16}, {"height", 16}}));
    EXPECT_EQ(starts(kFlux), 1u);
    // No exit so far, so the one found after the next dispatch must come from starting the edit
    // session.
    EXPECT_TRUE(events_of(kFlux, "exit").empty());
    ASSERT_TRUE(dispatch("qwen:image.edit", {{"prompt", "p"}, {"image", png("a.png", 8, 8)}}));
    // The flux worker had exited (after its shutdown line) before qwen started.
    const auto flux_exit = events_of(kFlux, "exit");
    ASSERT_EQ(flux_exit.size(), 1u);
    EXPECT_EQ(flux_exit[0]["code"], 0);
    // The shutdown line is the last thing the flux worker read, and with exit code 0 it shows an
    // orderly end and not a killed process.
    EXPECT_EQ(events_of(kFlux, "stdin").back()["line"], vx::Json({{"cmd", "shutdown"}}));
    EXPECT_EQ(starts(kQwen), 1u);
}

}  // namespace

// The prompt nodes on the stand-in prompt worker: the target each sends,
// when the card's stored slots make a render job, the defaults of the
// optimise and storyboard jobs, how the answers are read, and the worker's
// CPU session beside a held GPU gate.
#include "node_ops_fixture.h"

#include <gmock/gmock.h>

using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::NodeOps;

namespace {

constexpr std::string_view kPrompt = "vexlume-prompt-worker";

using TextOps = NodeOps;

// Only the text node reads the mode, and it matches the exact string: "I2V" in capitals and the
// number 3 both fall back to "video". The image and edit nodes keep their own target whatever the
// mode says.
TEST_F(TextOps, TargetFollowsTheNodeTypeAndVideoMode) {
    struct Case {
        std::string key;
        vx::Json mode;  // null: not given
        std::string target;
    } cases[] = {
        {"prompt:text.optimize", nullptr, "video"},       {"prompt:text.optimize", "t2v", "video"},
        {"prompt:text.optimize", "i2v", "video_motion"},  {"prompt:text.optimize", "av_i2v", "video_motion_av"},
        {"prompt:text.optimize", "av", "video_av"},       {"prompt:text.optimize", "I2V", "video"},
        {"prompt:text.optimize", 3, "video"},             {"prompt:image.optimize", "av", "image"},
        {"prompt:edit.optimize", "i2v", "image_edit"},
    };
    for (const auto& c : cases) {
        vx::Json args = {{"text", "海边的灯塔"}};
        // A null mode is left out of the arguments, so the first row tests a missing key and not
        // an explicit null.
        if (!c.mode.is_null()) args["mode"] = c.mode;
        auto r = dispatch(c.key, args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(jobs(kPrompt).back()["target"], c.target) << c.key << args;
    }
    // One session for every prompt node, on the CPU, started with its init.
    EXPECT_EQ(starts(kPrompt), 1u);
    // All the dispatches above share the one process, so its single init is entry 0 and comes from
    // the first of them.
    EXPECT_EQ(inits(kPrompt).at(0), vx::Json({{"cmd", "init"}, {"model_dir", (models() / "prompt-llm").string()}}));
    EXPECT_EQ(events_of(kPrompt, "start").at(0)["env"]["VEXLUME_PROMPT_DEVICE"], "cpu");
}

// A render job needs slots given as JSON text that parses to an object with at least one non-blank
// string in it. The last row holds a usable style but passes it as an object instead of text, so
// it still becomes an optimise job.
TEST_F(TextOps, OnlyATextWithANonBlankStringSlotMakesARenderJob) {
    const vx::Json optimize_cases[] = {"", "{}", "[1]", "not json", R"({"style":"  ","n":1})",
                                       vx::Json{{"style", "胶片"}}};
    for (const auto& slots : optimize_cases) {
        ASSERT_TRUE(dispatch("prompt:text.optimize", {{"text", "t"}, {"slots", slots}}));
        EXPECT_EQ(jobs(kPrompt).back()["cmd"], "optimize") << slots;
    }
    // One usable slot sends the whole slots object, the number n included, while text and seed are
    // left out of the job. Comparing the written JSON also pins the key order and shows that
    // nothing else was sent.
    ASSERT_TRUE(dispatch("prompt:image.optimize", {{"text", "t"}, {"slots", R"({"style":"胶片","n":3})"}, {"seed", 1}}));
    EXPECT_EQ(vx::json::write(jobs(kPrompt).back()),
              R"({"cmd":"render","slots":{"style":"胶片","n":3},"target":"image"})");
}

// A missing seed becomes 42, but a given one is passed on untouched, even as the text "7" or null.
// A negative that is not a string becomes empty, and the spaces around text and negative are kept.
TEST_F(TextOps, OptimizeJobDefaults) {
    const struct {
        vx::Json extra;
        std::string job;
    } cases[] = {
        {vx::Json::object(), R"({"cmd":"optimize","text":" 灯塔 ","negative":"","seed":42,"target":"video"})"},
        {{{"seed", "7"}, {"negative", ""}}, R"({"cmd":"optimize","text":" 灯塔 ","negative":"","seed":"7","target":"video"})"},
        {{{"seed", nullptr}, {"negative", 5}}, R"({"cmd":"optimize","text":" 灯塔 ","negative":"","seed":null,"target":"video"})"},
        {{{"negative", " 模糊 "}}, R"({"cmd":"optimize","text":" 灯塔 ","negative":" 模糊 ","seed":42,"target":"video"})"},
    };
    for (const auto& c : cases) {
        vx::Json args = {{"text", " 灯塔 "}};
        args.update(c.extra);
        ASSERT_TRUE(dispatch("prompt:text.optimize", args));
        EXPECT_EQ(vx::json::write(jobs(kPrompt).back()), c.job);
    }
    EXPECT_EQ(text(dispatch("prompt:text.optimize", {{"text", "   "}})), "error: 缺少必填输入「text」");
    EXPECT_EQ(text(dispatch("prompt:storyboard", vx::Json::object())), "error: 缺少必填输入「text」");
    // The two refused calls sent no job, so the count still equals the number of table rows.
    EXPECT_EQ(jobs(kPrompt).size(), std::size(cases));
}

// The answer's text is trimmed and must not end up empty. The negative is kept as it came, or
// emptied when it is no string, and slots pass through only as an object. The engine shows up only
// in the error, as "?" when it is missing or not a string.
TEST_F(TextOps, OptimizeAnswers) {
    const struct {
        std::string line, want;
    } cases[] = {
        {R"({"output":{"text":"  a lighthouse \n","negative":" blurry ","slots":{"style":"x"},"engine":"e"}})",
         R"({"text":"a lighthouse","negative":" blurry ","slots":{"style":"x"}})"},
        {R"({"output":{"text":"a","negative":3,"slots":"style"}})", R"({"text":"a","negative":""})"},
        {R"({"output":{"text":"  ","engine":"llama"}})", "error: 提示词优化没有产出有效文本（engine=llama）"},
        {R"({"output":{"engine":7}})", "error: 提示词优化没有产出有效文本（engine=?）"},
        {R"({"output":"text"})", "error: 提示词优化没有产出有效文本（engine=?）"},
    };
    for (const auto& c : cases) {
        reply_with(kPrompt, "optimize", c.line);
        EXPECT_EQ(text(dispatch("prompt:edit.optimize", {{"text", "t"}})), c.want) << c.line;
    }
}

// The first and last prompts are trimmed and both are required. A blank first_edit is dropped,
// motion and negative are filled in as empty strings, and a full text is passed on with its
// spaces.
TEST_F(TextOps, StoryboardJobAndAnswers) {
    auto plain = dispatch("prompt:storyboard", {{"text", " 她在雨里奔跑 "}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(vx::json::write(jobs(kPrompt).back()), R"({"cmd":"storyboard","text":" 她在雨里奔跑 ","seed":42})");
    for (auto key : {"first", "last", "first_edit", "motion", "negative", "text"}) EXPECT_TRUE(plain->contains(key)) << key;

    const struct {
        std::string line, want;
    } cases[] = {
        {R"({"output":{"first":"  F ","last":"L","first_edit":"E"}})",
         R"({"first":"F","last":"L","first_edit":"E","motion":"","negative":""})"},
        {R"({"output":{"first":"F","last":"L","first_edit":" ","motion":"M","text":"  全文 "}})",
         R"({"first":"F","last":"L","motion":"M","negative":"","text":"  全文 "})"},
        {R"({"output":{"first":"F","engine":"qwen"}})", "error: 分镜没有产出可用的首尾帧提示词（engine=qwen）"},
        {R"({"output":{"first":"F","last":"  "}})", "error: 分镜没有产出可用的首尾帧提示词（engine=?）"},
    };
    for (const auto& c : cases) {
        reply_with(kPrompt, "storyboard", c.line);
        EXPECT_EQ(text(dispatch("prompt:storyboard", {{"text", "t"}, {"seed", 3}})), c.want) << c.line;
    }
    EXPECT_EQ(jobs(kPrompt).back()["seed"], 3);
}

TEST_F(TextOps, PromptJobRunsWhileTheGpuGateIsHeld) {
    // The gate stays held until the end of the test, so the dispatch can only finish if the prompt
    // node does not wait for it.
    auto held = vx::app::acquire_gpu_gate(run->gpu, "someone else");
    ASSERT_TRUE(held);
    auto r = dispatch("prompt:text.optimize", {{"text", "灯塔"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT((*r)["text"].get<std::string>(), ::testing::HasSubstr("灯塔"));
}

}  // namespace

// The prompt worker end to end: the stand-in prompt worker installed where
// the settings or the defaults point, its answers scripted through its
// control file, and what it received read back from its record.
#include "vx/prompt/prompt.h"
#include "vx/prompt/prompt_messages.h"

#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/workers/worker_slot.h"
#include "vx/paths.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"
#include "vx/worker_task/worker_paths.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace vx::app::prompt {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr std::string_view kRole = "vexlume-prompt-worker";

struct PromptWorker : ::testing::Test {
    vx::testing::TestHome home;
    kernel::Kernel kernel;
    // The test home is a member, so it exists before the paths are reset and the default worker
    // location is asked for. The empty section then leaves both prompt settings unset.
    void SetUp() override {
        vx::paths::testing::reset();
        vx::standin::install_role(kRole, worker_task::prompt_worker_default_path());
        configure("");
    }
    void TearDown() override { vx::paths::testing::reset(); }

    // A kernel whose configuration holds `prompt_section` under [prompt].
    void configure(const std::string& prompt_section) {
        const fs::path file = home.root() / "config.toml";
        // The section text is pasted in as it is, so callers pass complete TOML lines and quote
        // their own values.
        vx::testing::write_file(file, fmt::format("[db]\npath = \"{}\"\n[prompt]\n{}\n",
                                                  (home.root() / "data.db").string(), prompt_section));
        // A fresh kernel replaces the old one, so a test can call this again to change the
        // settings. The assertion below ends only this helper, not the calling test.
        kernel = kernel::Kernel();
        ASSERT_TRUE(kernel.init(file));
    }
    // For "stdin" the result holds the received lines themselves, for other kinds the whole event,
    // so sent requests can be compared directly.
    std::vector<vx::Json> events(std::string_view kind) {
        std::vector<vx::Json> out;
        for (auto& e : vx::standin::read_record(kRole))
            if (e.value("event", "") == kind) out.push_back(kind == "stdin" ? e["line"] : e);
        return out;
    }
    // Reads the settings on each call and returns the raw output, without the trimming and slot
    // decoding of the commands.
    std::expected<vx::Json, std::string> session(const vx::Json& request = {{"cmd", "optimize"}, {"text", "t"}}) {
        auto config = prompt_worker_config(kernel);
        return run_prompt_worker(request, config.worker, config.model_dir);
    }
};

TEST_F(PromptWorker, OptimiseSendsTheTrimmedTextAndTheDefaults) {
    auto r = optimize_ltx2_prompt(kernel, {"  雨夜的街道 \n", std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->engine, "standin");
    EXPECT_EQ(r->slots.subject, "雨夜的街道");
    EXPECT_EQ(r->positive.substr(0, 8), "[video] ");
    const auto lines = events("stdin");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (vx::Json{{"cmd", "init"}, {"model_dir", worker_task::prompt_model_default_dir().string()}}));
    // Comparing the written text, not the parsed value, also checks the key order and that the
    // Chinese characters are not escaped.
    EXPECT_EQ(vx::json::write(lines[1]), R"({"cmd":"optimize","text":"雨夜的街道","negative":"","seed":42})");
    EXPECT_EQ(lines[2], (vx::Json{{"cmd", "shutdown"}}));
    const auto start = events("start").at(0);
    EXPECT_EQ(start["cwd"], home.data_home().string());

    // The same input gives the same answer; the JSON form keeps the key order.
    auto again = optimize_ltx2_prompt(kernel, {"雨夜的街道", "", 42});
    // Passing "" and 42 explicitly builds the same request as leaving both out.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
    EXPECT_THAT(vx::to_json_text(*r), StartsWith(R"({"positive":"[video] )"));
    // The leading comma and the closing brace pin the engine as the last key.
    EXPECT_NE(vx::to_json_text(*r).find(R"(,"engine":"standin"})"), std::string::npos);

    EXPECT_EQ(optimize_ltx2_prompt(kernel, {"   ", std::nullopt, std::nullopt}).error(), "描述不能为空");
    EXPECT_EQ(events("start").size(), 2u);  // no worker for the blank text
}

TEST(PromptAnswer, ReadingAnOptimisation) {
    const std::string bad = "worker 槽位解析失败: ";
    // The texts and the engine are read leniently, the slots strictly: "text":5 becomes "" and
    // "engine":7 becomes "rules", but "style":5 inside the slots is a failure.
    struct Case {
        const char* output;
        const char* want;  // OptimizeResult JSON, or the start of the failure
    } cases[] = {
        {R"({"slots":{}})", R"({"positive":"","negative":"","slots":{"style":"","shot":"","subject":"","action":"","camera":"","lighting":"","environment":"","quality":"","audio":"","music":"","dialogue":"","negative":""},"engine":"rules"})"},
        {R"({"slots":{"style":"s"},"text":"p","negative":"n","engine":""})", R"({"positive":"p","negative":"n","slots":{"style":"s","shot":"","subject":"","action":"","camera":"","lighting":"","environment":"","quality":"","audio":"","music":"","dialogue":"","negative":""},"engine":""})"},
        {R"({"slots":{},"text":5,"negative":null,"engine":7})", R"({"positive":"","negative":"","slots":{"style":"","shot":"","subject":"","action":"","camera":"","lighting":"","environment":"","quality":"","audio":"","music":"","dialogue":"","negative":""},"engine":"rules"})"},
        {R"({"text":"p"})", "err"},
        {R"({"slots":null})", "err"},
        {R"({"slots":"a, b"})", "err"},
        {R"({"slots":{"style":5}})", "err"},
        {"null", "err"},
        {R"("text")", "err"},
        {"[1,2]", "err"},
    };
    for (const auto& c : cases) {
        auto r = parse_optimize_output(vx::json::parse(c.output).value());
        if (std::string_view(c.want) == "err") {
            ASSERT_FALSE(r) << c.output;
            EXPECT_THAT(r.error(), StartsWith(bad)) << c.output;
            // The failure must be longer than the prefix, so the decoder's own text has to follow
            // it.
            EXPECT_GT(r.error().size(), bad.size()) << c.output;
        } else {
            ASSERT_TRUE(r) << c.output << ": " << r.error();
            EXPECT_EQ(vx::to_json_text(*r), c.want);
        }
    }
}

// The answer rules: the first object holding "output" or "status":"error"
// decides, everything before it is skipped, everything after it drained.
TEST_F(PromptWorker, SessionAnswers) {
    // In the first row five lines are passed over: plain text, an array, two other statuses and an
    // empty line. The sixth has both "output" and an error status and gives {"x":1}; the seventh,
    // with 2, comes too late to count.
    struct Case {
        const char* control;                // the optimize entry
        // No value means the session must fail with the error text below.
        std::optional<const char*> output;  // JSON of the answer ("" for any)
        std::string error;
    } cases[] = {
        {R"({"fail":"reply","lines":["loading...","[1]","{\"status\":\"failed\"}","{\"status\":\"ready\"}","",
            "{\"output\":{\"x\":1},\"status\":\"error\"}","{\"output\":2}"]})",
         R"({"x":1})", ""},
        {R"({"fail":"reply","line":"{\"status\":\"error\"}"})", std::nullopt, "prompt worker 内部错误"},
        {R"({"fail":"reply","line":"{\"status\":\"error\",\"message\":7}"})", std::nullopt, "prompt worker 内部错误"},
        {R"({"fail":"reply","line":"{\"status\":\"error\",\"message\":\"\"}"})", std::nullopt, ""},
        {R"({"fail":"error","message":"模型缺失"})", std::nullopt, "模型缺失"},
        {R"({"fail":"reply","line":"{\"output\":null}"})", "null", ""},
        {R"({"fail":"reply","line":"{\"output\":\"crlf\"}\r"})", R"("crlf")", ""},
        {R"({"fail":"reply","lines":["x"," {\"output\":3} "],"no_newline":true})", "3", ""},
        {R"({"fail":"reply","line":"no answer"})", std::nullopt, "prompt worker 未返回有效结果"},
        {R"({"fail":"exit"})", std::nullopt, "prompt worker 未返回有效结果"},
        // A worker that floods its output after answering still ends the session.
        {R"({"flood":40000})", "", ""},
    };
    for (const auto& c : cases) {
        // The script applies to the optimize request, which is what session() sends by default.
        vx::standin::write_control({{kRole, {{"optimize", vx::json::parse(c.control).value()}}}});
        auto r = session();
        if (c.output) {
            ASSERT_TRUE(r) << c.control << ": " << r.error();
            // This looks at the first character of the expected text. For "" that is the
            // terminating zero, so the flooding row checks only that the session succeeds.
            if (**c.output) {
                EXPECT_EQ(*r, vx::json::parse(*c.output).value()) << c.control;
            }
        } else {
            ASSERT_FALSE(r) << c.control;
            EXPECT_EQ(r.error(), c.error) << c.control;
        }
    }

    // A line that is not UTF-8 ends the reading: the answer after it is drained.
    vx::standin::write_control({{kRole, {{"init", {{"fail", "bad_utf8"}}}}}});
    EXPECT_EQ(session().error(), "prompt worker 未返回有效结果");
    // Failed sessions count too: none of those above may leave an entry in the service folder.
    EXPECT_TRUE(service_dir_entries(*process_service_dir()).empty());
}

TEST_F(PromptWorker, WorkerAndModelSettings) {
    const fs::path custom = home.data_home() / "bin" / kRole;
    vx::standin::install_role(kRole, custom);
    configure(fmt::format("worker_path = \"{}\"\nmodel_dir = \"/m/p\"", custom.string()));
    // With the default worker gone, the session can only succeed through the configured path.
    fs::remove(worker_task::prompt_worker_default_path());
    ASSERT_TRUE(session());
    // The first recorded line is the init line. The model folder is passed on as text and need not
    // exist here.
    EXPECT_EQ(events("stdin").at(0)["model_dir"], "/m/p");

    configure("worker_path = \"\"\nmodel_dir = \"\"");
    // Only the paths are compared, because the default worker was removed above and could not be
    // run.
    EXPECT_EQ(prompt_worker_config(kernel).worker, worker_task::prompt_worker_default_path());
    EXPECT_EQ(prompt_worker_config(kernel).model_dir, worker_task::prompt_model_default_dir());

    configure("worker_path = \"  \"");  // blanks are a path, used as given
    // Three spaces follow the colon: one from the message and two from the path.
    EXPECT_EQ(session().error(), "未找到 prompt worker:   （请先构建 worker/prompt-worker）");

    fs::create_directories(home.data_home() / "folder");
    configure(fmt::format("worker_path = \"{}\"", (home.data_home() / "folder").string()));
    // A folder gets past the status check, so this failure comes from starting the process and
    // carries the label.
    auto folder = session();
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), StartsWith("启动 prompt worker 失败: "));
    // Taking a slot for the same worker name again shows that the failed start gave its own back.
    auto again = acquire_worker_slot("prompt", "", "x", false);  // nothing was kept
    EXPECT_TRUE(again);
    EXPECT_TRUE(service_dir_entries(*process_service_dir()).empty());
}

// Prompt sessions take no GPU: two run side by side while another job holds the gate.
TEST_F(PromptWorker, SessionsRunSideBySideBesideTheGpu) {
    // The gate stays held to the end of the test. If a session needed it, the count of two starts
    // below would not be reached.
    auto gpu = acquire_gpu_gate("ltx2");
    ASSERT_TRUE(gpu);
    // Each job holds until both workers have started.
    const fs::path go = home.root() / "go";
    // Neither worker answers before the file exists, which forces the two sessions to overlap.
    vx::standin::write_control({{kRole, {{"optimize", {{"until", go.string()}}}}}});
    // Declared before the threads that write to them, so they outlive both threads even if the
    // test returns early.
    std::expected<vx::Json, std::string> a, b;
    std::jthread first([&] { a = session(); });
    std::jthread second([&] { b = session(); });
    // This is an expectation, not an assertion, so the file below is written even after a timeout.
    // Returning here would leave the threads joining workers that still wait for it.
    EXPECT_TRUE(vx::testing::wait_until([&] {
        size_t started = 0;
        for (auto& e : vx::standin::read_record(kRole)) started += e["event"] == "start";
        return started == 2;
    }));
    vx::testing::write_file(go, "");
    // Both joins come before the results are read, since the threads write them without a lock.
    first.join();
    second.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    std::vector<std::string> order;
    for (auto& e : vx::standin::read_record(kRole))
        if (e["event"] != "stdin") order.push_back(e["event"]);
    // Both starts before both exits prove the overlap. Received lines are left out because their
    // order between two processes can vary.
    EXPECT_EQ(order, (std::vector<std::string>{"start", "start", "exit", "exit"}));
}

TEST_F(PromptWorker, RenderSendsEverySlotAndTheTarget) {
    PromptSlots slots;
    slots.style = "胶片";
    slots.subject = "猫";
    slots.negative = "模糊";
    auto r = render_optimized_prompt(kernel, {slots, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->positive, "[video] 胶片, 猫");
    EXPECT_EQ(r->negative, "模糊");
    EXPECT_EQ(r->slots, slots);
    // Index 1 is the request, after the init line. Slots that were not set are still sent, as
    // empty strings.
    EXPECT_EQ(vx::json::write(events("stdin").at(1)),
              R"({"cmd":"render","slots":{"style":"胶片","shot":"","subject":"猫","action":"","camera":"",)"
              R"("lighting":"","environment":"","quality":"","audio":"","music":"","dialogue":"","negative":"模糊"},)"
              R"("target":"video"})");
    EXPECT_THAT(vx::to_json_text(*r), StartsWith(R"({"positive":"[video] 胶片, 猫","negative":"模糊","slots":{)"));

    ASSERT_TRUE(render_optimized_prompt(kernel, {slots, "storyboard-x"}));
    // Each session records three lines, so the second one has its init line at index 3 and its
    // request at 4.
    EXPECT_EQ(events("stdin").at(4)["target"], "storyboard-x");

    // All three are valid answers for the session, since "output" is present; they fail only when
    // the slots are decoded.
    for (const char* answer : {R"({"output":{"slots":{"style":1}}})", R"({"output":"text"})", R"({"output":[1]})"}) {
        vx::standin::write_control({{kRole, {{"render", {{"fail", "reply"}, {"line", answer}}}}}});
        EXPECT_THAT(render_optimized_prompt(kernel, {slots, "video"}).error(), StartsWith("worker 槽位解析失败: "))
            << answer;
    }
    fs::remove(worker_task::prompt_worker_default_path());
    EXPECT_EQ(render_optimized_prompt(kernel, {slots, "video"}).error(),
              fmt::format("未找到 prompt worker: {}（请先构建 worker/prompt-worker）",
                          worker_task::prompt_worker_default_path().string()));
}

TEST_F(PromptWorker, ThroughTheDispatcher) {
    // The dispatcher is given the fixture's kernel before the first invoke, and is stopped below
    // before the fixture goes away.
    restart_dispatcher(kernel);
    // A single slot and a null target are enough: the null counts as absent, so the answer starts
    // with the default "[video]".
    auto r = invoke("render_optimized_prompt", {{"params", {{"slots", {{"shot", "特写"}}}, {"target", nullptr}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["positive"], "[video] 特写");
    auto o = invoke("optimize_ltx2_prompt", {{"params", {{"text", "猫"}, {"seed", 7}}}});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ((*o)["slots"]["quality"], "seed 7");
    stop_dispatcher();
}

}  // namespace
}  // namespace vx::app::prompt

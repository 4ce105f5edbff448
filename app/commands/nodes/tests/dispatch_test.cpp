// Node dispatch at the level of node types: the order of its steps (loaders
// and preview before the artifacts folder, the router, the cards, model
// families, plugins, the capability table), the placeholder answers, every
// catalogue type reaching an operation, and plugin nodes on the stand-in.
#include "vx/catalog/builtin_node_types.h"
#include "vx/flow/nodes/register_nodes.h"
#include "vx/flow/nodes/train_ops.h"
#include "vx/flow/workers/node_dispatch.h"
#include "vx/flow/workers/worker_session.h"
#include "session_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace fs = std::filesystem;
using namespace vx::app::flow;
using vx::app::flow::testing::events_of;
using vx::app::flow::testing::FastTimings;
using vx::app::flow::testing::make_run;
using vx::app::flow::testing::NodeProbe;
using vx::records::NodeType;
using vx::standin::write_control;

namespace {

constexpr std::string_view kPlugin = "vexlume-plugin-standin";

// Splits the key at its first colon: "tts:tts.synthesize" gives worker "tts" and capability
// "tts.synthesize". The key must hold a colon; without one, npos + 1 wraps to 0 and both fields
// become the whole key.
NodeType type_of(std::string key, std::string title = "节点") {
    NodeType t;
    const auto colon = key.find(':');
    t.worker = key.substr(0, colon);
    t.capability = key.substr(colon + 1);
    // The move comes after both substr calls, which still read key.
    t.key = std::move(key);
    t.title = std::move(title);
    t.device = vx::records::NodeDevice::cpu;
    return t;
}

// Each test gets its own home, run and node context. Members are built in the order declared, so
// home has to stay above run, whose initializer uses it.
class Dispatch : public ::testing::Test {
protected:
    vx::testing::TestHome home;
    FastTimings fast;
    std::shared_ptr<RunContext> run = make_run(home);
    NodeProbe node;
    // Operation names added by probe(). The operation registry is not part of this fixture, so the
    // destructor needs the list to take them out again.
    std::vector<std::string> probes;

    // Runs before the test body, so a probe added there is registered after the real families and
    // takes over the name.
    void SetUp() override { register_node_families(); }
    // The body runs before the members are destroyed, so the sessions are drained while the run
    // and its home folder still exist.
    ~Dispatch() override {
        drain_sessions(*run);
        for (const auto& p : probes) unregister_node_operation(p);
    }

    vx::exec::NodeOutcome dispatch(const NodeType& type, const vx::Json& args = vx::Json::object()) {
        return make_node_dispatch(*run, type, args, node.context());
    }
    // A stand-in for a family operation still to come: answers with its name
    // and the worker it was handed.
    void probe(std::string_view op) {
        // The lambda gets its own std::string copy of the name, because the view passed in need
        // not live as long as the registration. Returning the worker shows which one routing
        // settled on, not just which operation ran.
        probes.emplace_back(op);
        register_node_operation(std::string(op), [op = std::string(op)](RunContext&, const NodeType& t, const vx::Json&,
                                                                        const vx::exec::NodeContext&) {
            return vx::exec::NodeOutcome(vx::Json{{"op", op}, {"worker", t.worker}});
        });
    }
    // Flattens both outcomes to one string, so a table row can expect JSON or an error with a
    // single comparison.
    static std::string text(const vx::exec::NodeOutcome& r) {
        return r ? vx::json::write(*r) : "error: " + r.error();
    }
    bool artifacts_made() const { return fs::is_directory(run->run_dir / "artifacts"); }
};

// The folder is checked only after every loader and preview case has run; the unknown capability
// at the end then shows that the same check does turn true for another node.
TEST_F(Dispatch, LoadersAndPreviewNeedNoArtifactsFolder) {
    fs::create_directories(home.root() / "dir");
    vx::testing::write_file(home.root() / "clip.mp4", "x");
    const std::string clip = (home.root() / "clip.mp4").string(), dir = (home.root() / "dir").string();
    // A blank path or a non-string such as 3 counts as not chosen, and a directory is reported as
    // a missing file. In the NUL row the explicit length 3 keeps the bytes after the NUL; if the
    // name were cut there, it would match the existing clip.mp4 and load.
    struct Case {
        std::string key;
        vx::Json args;
        std::string want;
    } cases[] = {
        {"core:image", {{"path", "  \t"}}, "error: 「加载图像」节点还没选择图片文件"},
        {"core:image", {{"path", 3}}, "error: 「加载图像」节点还没选择图片文件"},
        {"core:audio", vx::Json::object(), "error: 「加载音频」节点还没选择音频文件"},
        {"core:image", {{"path", dir}}, "error: 图片文件不存在：" + dir},
        {"core:video", {{"path", clip}}, vx::json::write(vx::Json{{"video", clip}})},
        {"core:audio", {{"path", clip + ".gone"}}, "error: 音频文件不存在：" + clip + ".gone"},
        {"core:video", {{"path", clip + std::string("\0.x", 3)}}, "error: 视频文件不存在：" + clip + std::string("\0.x", 3)},
        {"core:preview", vx::Json::object(), "{}"},
        {"core:preview", {{"value", nullptr}}, R"({"out":null})"},
        {"core:preview", {{"value", {{"a", 1}}}}, R"({"out":{"a":1}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(dispatch(type_of(c.key), c.args)), c.want) << c.key << c.args;

    // Leading blanks are kept: they are part of a relative file name.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is switched only around this
    // dispatch, to make the relative name resolve inside the test home.
    fs::current_path(home.root());
    vx::testing::write_file(home.root() / "  lead.png", "x");
    auto lead = dispatch(type_of("core:image"), {{"path", "  lead.png"}});
    fs::current_path(cwd);
    EXPECT_EQ(text(lead), R"({"image":"  lead.png"})");
    EXPECT_FALSE(artifacts_made());

    EXPECT_EQ(text(dispatch(type_of("ltx2:ltx.nothing"))), "error: 暂不支持的能力：ltx.nothing");
    EXPECT_TRUE(artifacts_made()) << "every other node makes the folder first";
}

// A regular file stands where the run folder's parent should be, so creating the folder must fail.
// mask.bbox without a mask has an error of its own, so getting the folder error instead proves
// which check comes first.
TEST_F(Dispatch, ArtifactsFolderFailureComesFirst) {
    vx::testing::write_file(home.root() / "blocker", "x");
    run->run_dir = home.root() / "blocker" / "run";
    EXPECT_THAT(text(dispatch(type_of("mask:mask.bbox"))), ::testing::StartsWith("error: 创建产物目录失败: "));
    // Preview still answers with the same unusable run folder, since it is handled before the
    // folder step.
    EXPECT_EQ(text(dispatch(type_of("core:preview"), {{"value", 1}})), R"({"out":1})");
}

TEST_F(Dispatch, RoutesByRouterCardFamilyAndCapability) {
    // The four probed operations answer with their name and worker. The rows that expect an error
    // get it from the real code.
    for (auto op : {op::kTts, op::kLipsync, op::kFluxOperator, op::kVoiceLibrarySave}) probe(op);
    // A wrong model is treated differently by kind: the speech card rejects the unlisted string
    // "vits", but the number 3 falls back to cosyvoice3. For latent nodes "SD15" falls back to
    // flux, so the match is case-sensitive.
    struct Case {
        std::string key;
        vx::Json args;
        std::string want;
    } cases[] = {
        // The speech and lip-sync cards: the chosen engine becomes the worker.
        {"tts:tts.synthesize", {{"model", "indextts"}}, R"({"op":"tts_op","worker":"indextts"})"},
        {"tts:tts.synthesize", {{"model", "vits"}}, "error: 「语音合成」不支持模型 `vits`"},
        {"tts:tts.synthesize", {{"model", 3}}, R"({"op":"tts_op","worker":"cosyvoice3"})"},
        {"tts:tts.synthesize", vx::Json::object(), R"({"op":"tts_op","worker":"cosyvoice3"})"},
        {"lipsync:video.lipsync", vx::Json::object(), R"({"op":"lipsync_op","worker":"musetalk"})"},
        {"lipsync:video.lipsync", {{"model", "latentsync"}}, R"({"op":"lipsync_op","worker":"latentsync"})"},
        // Image node types of a non-product worker go to their model family.
        {"latent:latent.sample", {{"model", "sd15"}}, R"({"op":"flux_operator_op","worker":"sd15"})"},
        {"latent:latent.sample", vx::Json::object(), R"({"op":"flux_operator_op","worker":"flux"})"},
        {"latent:latent.sample", {{"model", "SD15"}}, R"({"op":"flux_operator_op","worker":"flux"})"},
        // The table matches the capability whatever built-in worker carries it.
        {"ltx2:video.unknown", vx::Json::object(), "error: 暂不支持的能力：video.unknown"},
        {"core:mask.bbox", vx::Json::object(), "error: bbox 需要一张蒙版"},
        {"mask:mask.invert", vx::Json::object(), "error: 蒙版反转需要一张蒙版"},
        {"flux:latent.decode", vx::Json::object(), R"({"op":"flux_operator_op","worker":"flux"})"},
        // The router: whole keys only, before any plugin.
        {"voice:library.save", vx::Json::object(), R"({"op":"voice_library_save_op","worker":"voice"})"},
        {"train:custom", vx::Json::object(), "error: 未知的训练节点：train:custom"},
        {"train:LoRA.train", vx::Json::object(), "error: 未知的训练节点：train:LoRA.train"},
        {"train:lora.train", vx::Json::object(), "error: 缺少必填输入「dataset」"},
        {"qwen:image.edit", vx::Json::object(), "error: 缺少必填输入「prompt」"},
    };
    const std::string titles[] = {"语音合成"};
    for (const auto& c : cases) {
        // The "vits" row expects this title quoted in its error, so the speech rows need it
        // instead of the default one.
        NodeType t = type_of(c.key, c.key == "tts:tts.synthesize" ? titles[0] : "节点");
        EXPECT_EQ(text(dispatch(t, c.args)), c.want) << c.key << c.args;
    }
    EXPECT_TRUE(events_of(kPlugin, "start").empty()) << "no case may reach a plugin worker";
}

// Every built-in node type reaches a registered operation; a name nobody
// registered answers with the node-type key.
TEST_F(Dispatch, EveryCatalogueTypeReachesAnOperation) {
    // Starts from the whole capability table plus the card operations, so a table row that no
    // catalogue type uses is checked too. Duplicates do no harm, as each name is only looked up.
    std::vector<std::string_view> named;
    for (const auto& row : capability_table()) named.push_back(row.operation);
    for (auto op : {op::kTrain, op::kLipsync, op::kTts}) named.push_back(op);
    for (const auto& t : vx::catalog::builtin_node_types()) {
        // Loaders and preview are answered by dispatch itself, so there is no operation name to
        // resolve for them.
        if (t.worker == "core" && (t.capability == "image" || t.capability == "video" || t.capability == "audio" ||
                                   t.capability == "preview"))
            continue;
        // Follows the routing order: whole keys for training and voice, then the two cards, and
        // the bare capability last.
        std::optional<std::string_view> op;
        if (t.worker == "train" || t.worker == "voice")
            op = train_ops::training_operation(t.key);
        else if (t.key == "tts:tts.synthesize")
            op = op::kTts;
        else if (t.key == "lipsync:video.lipsync")
            op = op::kLipsync;
        else
            op = operation_for_capability(t.capability);
        // Must be fatal, because the next line dereferences op.
        ASSERT_TRUE(op) << t.key;
        named.push_back(*op);
    }
    // Resolving to a name does not prove that a function is registered behind it, hence this
    // second check.
    for (auto op : named) EXPECT_TRUE(node_operation_registered(op)) << op;
    EXPECT_EQ(text(call_node_operation("no_such_op", *run, type_of("core:x"), vx::Json::object(), node.context())),
              "error: core:x is not available in this build yet");
}

TEST_F(Dispatch, ThrowingOperationFailsWithItsText) {
    // Replaces the image loader with one that throws; the exception has to come back as an error
    // outcome instead of leaving dispatch.
    override_node_type("core:image", [](RunContext&, const NodeType&, const vx::Json&,
                                        const vx::exec::NodeContext&) -> vx::exec::NodeOutcome {
        throw std::runtime_error("broken operation");
    });
    auto r = dispatch(type_of("core:image"), {{"path", "/x"}});
    clear_node_type_override("core:image");
    EXPECT_EQ(text(r), "error: broken operation");
    // With the override cleared, the built-in loader answers again.
    EXPECT_EQ(text(dispatch(type_of("core:image"))), "error: 「加载图像」节点还没选择图片文件");
}

// Plugin nodes: the arguments are the job, "cmd" the capability, "out" a
// fresh ".bin" artifact unless given; the reply's "output" is the map.
TEST_F(Dispatch, PluginNodesRunAJobOnTheirSession) {
    ::setenv("VEXLUME_MCP_TOKEN", "mcp-secret", 1);
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    NodeType t = type_of("echo:job");
    // The schema declares strength as a number, which is why the integer 2 sent below reaches the
    // worker as 2.0.
    t.params = vx::json::parse(R"({"type":"object","properties":{"strength":{"type":"number"}}})").value();
    auto first = dispatch(t, {{"cmd", "old"}, {"strength", 2}, {"text", "hi"}});
    ::unsetenv("VEXLUME_MCP_TOKEN");
    ::unsetenv("OPENAI_API_KEY");
    ASSERT_TRUE(first) << first.error();
    const std::string out = (*first)["out"];
    EXPECT_EQ(fs::path(out).parent_path(), run->run_dir / "artifacts");
    EXPECT_TRUE(fs::path(out).filename().string().starts_with("echo_") && out.ends_with(".bin")) << out;
    EXPECT_TRUE(fs::is_regular_file(out));

    const std::string given = (home.root() / "given.bin").string();
    auto second = dispatch(t, {{"out", given}});
    EXPECT_EQ(text(second), vx::json::write(vx::Json{{"out", given}}));

    // Exactly two lines for two dispatches: a plugin session sends no init command ahead of its
    // first job.
    auto lines = events_of(kPlugin, "stdin");
    ASSERT_EQ(lines.size(), 2u);
    // Key order is part of the comparison. The caller's "cmd" keeps its first place and only its
    // value changes from "old" to "job", while the generated "out" is appended; in the second job
    // "cmd" is the appended key.
    EXPECT_EQ(vx::json::write(lines[0]["line"]),
              vx::json::write(vx::Json{{"cmd", "job"}, {"strength", 2.0}, {"text", "hi"}, {"out", out}}));
    EXPECT_EQ(vx::json::write(lines[1]["line"]), vx::json::write(vx::Json{{"out", given}, {"cmd", "job"}}));
    auto starts = events_of(kPlugin, "start");
    ASSERT_EQ(starts.size(), 1u) << "two plugin nodes of a run share one process";
    EXPECT_EQ(starts[0]["env"]["VEXLUME_MODELS_DIR"], (home.data_home() / "models").string());
    EXPECT_EQ(starts[0]["env"]["VEXLUME_OUTPUT_DIR"], (run->run_dir / "artifacts").string());
    // The first dispatch started this process while both variables were set, so their absence
    // shows that they were withheld from the worker.
    auto keys = starts[0]["env_keys"].get<std::vector<std::string>>();
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains("VEXLUME_MCP_TOKEN")));
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains("OPENAI_API_KEY")));

    // Drained here so that the shutdown line and exit code can be read. The destructor drains the
    // same run once more.
    drain_sessions(*run);
    EXPECT_EQ(events_of(kPlugin, "stdin").back()["line"], vx::Json({{"cmd", "shutdown"}}));
    EXPECT_EQ(events_of(kPlugin, "exit").at(0)["code"], 0);
}

// Text or an array is wrapped under "out", while an object becomes the map itself without its null
// entries. An empty object, or the plural "outputs", counts as no result.
TEST_F(Dispatch, PluginRepliesBecomeOutputMaps) {
    struct Case {
        std::string line;
        std::string want;
    } cases[] = {
        {R"({"output":"just text"})", R"({"out":"just text"})"},
        {R"({"output":{"image":"/a.png","mask":null}})", R"({"image":"/a.png"})"},
        {R"({"output":[1,2]})", R"({"out":[1,2]})"},
        {R"({"output":{}})", "error: 插件「echo」的 job 没有产出任何结果"},
        {R"({"outputs":["/a.png"]})", "error: 插件「echo」的 job 没有产出任何结果"},
        {R"({"status":"error","message":"bad"})", "error: echo worker 报错: bad"},
    };
    for (const auto& c : cases) {
        // Rewritten before each dispatch, since the entry holds the literal reply line for the
        // "job" command.
        write_control({{kPlugin, {{"job", {{"fail", "reply"}, {"line", c.line}}}}}});
        EXPECT_EQ(text(dispatch(type_of("echo:job"))), c.want) << c.line;
    }
}

}  // namespace

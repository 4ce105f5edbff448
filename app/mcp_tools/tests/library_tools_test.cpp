// The workflow-library and graph-check tools in a temporary home, as one
// sequence of calls through the dispatcher: saved graphs, expansion, the
// catalogue with readiness, validation and the templates; and the guides.
#include "vx/dispatch/dispatch.h"
#include "vx/dispatch/invoke.h"
#include "vx/flow/install/install.h"
#include "vx/graph/flow_doc.h"
#include "vx/graph/graph_json.h"
#include "vx/graph/graph_messages.h"
#include "vx/kernel/kernel.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/mcp/tools/guides.h"
#include "vx/paths.h"
#include "vx/record.h"
#include "vx/standin/model_files.h"
#include "vx/templates/builtin_templates.h"
#include "vx/testing/test_home.h"

#include "tool_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

using namespace vx::mcp;
using namespace vx::mcp::tools;
namespace fs = std::filesystem;

namespace {

using vx::mcp::tools::testing::parse;
using vx::mcp::tools::testing::kGraph;

// One source and one preview: nothing to refuse.
const char* const kRunnable = R"({"nodes":[{"id":"img","type":"core:image","params":{}},
                                           {"id":"out","type":"core:preview","params":{}}],
                                 "edges":[{"from":"img","from_port":"image","to":"out","to_port":"value"}]})";

// The server state and the call and text helpers come from ToolCaller. SetUp does not restart the
// dispatcher, so a test that uses vx::app::invoke has to do it first.
struct LibraryTools : ::testing::Test, vx::mcp::tools::testing::ToolCaller {
    vx::testing::TestHome home;
    vx::kernel::Kernel kernel;

    void SetUp() override {
        vx::paths::testing::reset();
        ASSERT_TRUE(kernel.init());
        server.kernel = kernel;
    }
};

}  // namespace

// The steps depend on each other: the first listing needs an empty library, and the later listings
// also show that the refused saves left nothing behind.
TEST_F(LibraryTools, SavedGraphsInOrder) {
    vx::records::FlowDoc doc;
    doc.graph = vx::graph::graph_from_value(parse(kGraph)).value();
    doc.positions["a"] = {3, 4};
    const std::string forbidden = vx::graph::msg::kGraphNameForbidden;
    struct Case {
        std::string tool;
        vx::Json args;
        std::string outcome;
    };
    // Arguments are checked before the library is consulted: renaming "x" without "to" reports the
    // missing argument, although no "x" exists yet. A missing graph and one of the wrong type get
    // different refusals. Both forbidden names contain "..".
    const std::vector<Case> cases = {
        {"vexlume_list_graphs", {}, R"({"graphs":[]})"},
        {"vexlume_save_graph", {{"graph", parse(kGraph)}}, "缺少参数 name"},
        {"vexlume_save_graph", {{"name", "x"}}, "缺少参数 graph"},
        {"vexlume_save_graph", {{"name", "x"}, {"graph", 5}}, "graph 解析失败: "},
        {"vexlume_save_graph", {{"name", "x"}, {"graph", parse(kGraph)}, {"positions", 1}}, "positions 解析失败: "},
        {"vexlume_save_graph", {{"name", "a..b"}, {"graph", parse(kGraph)}}, forbidden},
        {"vexlume_save_graph", {{"name", "x/..y"}, {"graph", parse(kGraph)}}, forbidden},
        {"vexlume_delete_graph", {{"name", "nope"}}, "「nope」不存在"},
        {"vexlume_rename_graph", {{"from", "x"}}, "缺少参数 to"},
        {"vexlume_expand_spec", {{"node_type", "core:text"}}, "「core:text」没有可展开的算子链"},
        {"vexlume_expand_spec", {}, "缺少参数 node_type"},
        {"vexlume_get_graph", {}, "缺少参数 name"},
    };
    for (const Case& c : cases) {
        auto got = text(c.tool, c.args);
        // Only the beginning is compared, because the parse refusals go on with details after the
        // colon.
        EXPECT_TRUE(got.starts_with(c.outcome)) << c.tool << " " << vx::json::write(c.args) << ": " << got;
    }

    // "doc" wins over a broken "graph"; the name is trimmed on disk and echoed as sent.
    auto saved = call("vexlume_save_graph", {{"name", " a b "}, {"doc", vx::graph::flow_doc_to_value(doc)}, {"graph", 5}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["name"], " a b ");
    EXPECT_EQ(fs::path((*saved)["path"].get<std::string>()).filename(), "a b.json");
    // The layout can only have come from "doc", since the "graph" sent with it was the number 5.
    // It also shows that the trimmed name finds the file.
    EXPECT_EQ((*call("vexlume_get_graph", {{"name", "a b"}}))["positions"], parse(R"({"a":[3,4]})"));

    // "graph" without "positions": every layout field empty.
    ASSERT_TRUE(call("vexlume_save_graph", {{"name", "x"}, {"graph", parse(kGraph)}}));
    vx::records::FlowDoc bare;
    bare.graph = doc.graph;
    auto loaded = vx::graph::flow_doc_from_value(*call("vexlume_get_graph", {{"name", "x"}}));
    ASSERT_TRUE(loaded);
    // Both sides are written by flow_doc_to_value, so a difference in form between the tool's
    // reply and a fresh document cannot fail the comparison.
    EXPECT_EQ(vx::graph::flow_doc_to_value(*loaded), vx::graph::flow_doc_to_value(bare));

    // The target is trimmed before the clash check, so " x " is the graph's own name and not an
    // existing rival. Unlike save, rename answers with the trimmed name.
    EXPECT_EQ(text("vexlume_rename_graph", {{"from", "x"}, {"to", " x "}}), R"({"from":"x","name":"x"})");
    // The refused rename must leave "x" in place, or the next rename would have nothing to move.
    EXPECT_EQ(text("vexlume_rename_graph", {{"from", "x"}, {"to", "a b"}}), "「a b」已存在");
    EXPECT_EQ(text("vexlume_rename_graph", {{"from", "x"}, {"to", "y"}}), R"({"from":"x","name":"y"})");
    EXPECT_EQ(text("vexlume_list_graphs", {}), R"({"graphs":["a b","y"]})");
    // Delete finds "y" by the trimmed name but echoes the name as sent.
    EXPECT_EQ(text("vexlume_delete_graph", {{"name", " y"}}), R"({"name":" y","deleted":true})");
    EXPECT_EQ(text("vexlume_list_graphs", {}), R"({"graphs":["a b"]})");
}

TEST_F(LibraryTools, CatalogueChecksAndTemplates) {
    // A prefix that matches nothing gives an empty list, not an error.
    EXPECT_EQ(text("vexlume_list_node_types", {{"prefix", "zzz"}}), "[]");
    auto core = call("vexlume_list_node_types", {{"prefix", " core: "}});
    ASSERT_TRUE(core) << core.error();
    // Without this check an empty catalogue would pass the loop below unnoticed.
    ASSERT_FALSE(core->empty());
    for (const vx::Json& row : *core) {
        EXPECT_TRUE(row["key"].get<std::string>().starts_with("core:"));
        EXPECT_EQ(row["ready"], true);
        EXPECT_EQ(row["missing_models"], vx::Json::array());
    }
    // No model is installed in the fresh home: every required one is missing,
    // and the speech and lip-sync cards miss their default engine's model.
    auto all = call("vexlume_list_node_types", {});
    ASSERT_TRUE(all);
    std::size_t needing = 0;
    // For these two cards the expected models are written here, and the loop uses them in place of
    // the row's own "requires".
    const std::map<std::string, vx::Json> engines = {{"tts:tts.synthesize", vx::Json::array({"cosyvoice3"})},
                                                     {"lipsync:video.lipsync", vx::Json::array({"musetalk"})}};
    for (const vx::Json& row : *all) {
        const auto engine = engines.find(row["key"].get<std::string>());
        const vx::Json needs = engine != engines.end() ? engine->second : row["requires"];
        // Rows that need no model are skipped, so needing counts just the rows whose readiness was
        // really checked.
        if (needs.empty()) continue;
        ++needing;
        EXPECT_EQ(row["ready"], false) << row["key"];
        EXPECT_EQ(row["missing_models"], needs) << row["key"];
    }
    // The two engine cards account for at most two, so more than two means that rows with their
    // own "requires" were checked as well.
    EXPECT_GT(needing, 2u);
    // The IndexTTS trainer also reads the base model's "onnx_25/" folder.
    vx::standin::place_model_files({"indextts25"});
    // Each use calls the tool again, so it sees what is on disk at that moment; a row kept from
    // before would not show the new folder.
    auto trainer = [&] { return (*call("vexlume_list_node_types", {{"prefix", "train:indextts"}}))[0]; };
    // The model files are in place, yet the model is still reported missing until the folder below
    // exists.
    EXPECT_EQ(trainer()["missing_models"], vx::Json::array({"indextts25"}));
    fs::create_directories(vx::models::models_dir() / "index-tts" / "checkpoints_25" / "onnx_25");
    EXPECT_EQ(trainer()["ready"], true);

    auto valid = call("vexlume_validate_graph", {{"graph", parse(kRunnable)}});
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ((*valid)["ok"], true);
    auto broken = call("vexlume_validate_graph",
                       {{"graph", parse(R"({"nodes":[{"id":"a","type":"no:such","params":{}}],"edges":[]})")}});
    // A graph with an unknown node type is still a successful call; the verdict is in "ok", not in
    // an error.
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ((*broken)["ok"], false);
    // The three tools share the refusal for a missing graph, and each accepts the runnable one.
    for (std::string_view tool : {"vexlume_validate_graph", "vexlume_check_graph", "vexlume_estimate_graph"}) {
        EXPECT_EQ(text(tool, {}), "缺少参数 graph") << tool;
        EXPECT_TRUE(call(tool, {{"graph", parse(kRunnable)}})) << tool;
    }
    // Compared with the built-in list itself, so adding a template needs no change here.
    EXPECT_EQ(*call("vexlume_list_templates", {}), vx::to_json_value(vx::templates::builtin_flow_templates()));
}

// Guides need neither kernel nor home, so the context carries just a log.
TEST(McpGuides, TopicLookupAndDocuments) {
    ToolCallLog log;
    ToolContext context{log};
    // Returns the topic the tool settled on, or its refusal. On the way it checks that the text
    // sent is the document stored under that topic.
    auto topic_of = [&](const vx::Json& args) -> std::string {
        auto r = handle_tools_call({{"name", "vexlume_get_guide"}, {"arguments", args}}, context);
        if (!r) return r.error();
        const vx::Json value = parse((*r)["content"][0]["text"].get<std::string>());
        EXPECT_EQ(value["text"], std::string(*guide_document(value["topic"].get<std::string>())));
        return value["topic"];
    };
    const std::string refusal = "」，可用：prompt、ltx、h3、usage";
    // A missing or non-string topic falls back to "prompt", but a blank string does not: it is
    // trimmed to nothing and refused with empty quotes. Trimming turns " h3\n" into "h3", while
    // case matters, so "LTX" is refused.
    for (const auto& [args, outcome] : std::vector<std::pair<vx::Json, std::string>>{
             {vx::Json::object(), "prompt"},
             {{{"topic", 7}}, "prompt"},
             {{{"topic", " h3\n"}}, "h3"},
             {{{"topic", "usage"}}, "usage"},
             {{{"topic", "LTX"}}, "没有主题「LTX" + refusal},
             {{{"topic", "  "}}, "没有主题「" + refusal},
         })
        EXPECT_EQ(topic_of(args), outcome) << vx::json::write(args);

    const std::vector<std::pair<std::string, std::string>> titles = {
        {"prompt", "# 提示词规则总览\n"},
        {"ltx", "# LTX-2 提示词（官方 Prompting Guide）\n"},
        {"h3", "# MiniMax H3 提示词（官方 Video Prompt Writing Guide）\n"},
        {"usage", "# 节点与模型使用方法\n"}};
    for (const auto& [topic, title] : titles) EXPECT_TRUE(guide_document(topic)->starts_with(title)) << topic;
    // The usage guide's sections, in order.
    const std::string_view usage = *guide_document("usage");
    std::size_t at = 0;
    for (std::string_view section : {"## 写提示词", "## 模型", "## 通过 MCP 跑一张图", "## 断线重连与重试", "## 调不动先自查",
                                     "## 状态与重启", "## 缓存与上传", "## 产物保存", "## 工作流资产与环境（与界面同一套命令）"}) {
        // Searching from the previous heading's position enforces the order: a section moved ahead
        // of its predecessor is not found.
        const std::size_t found = usage.find(section, at);
        // Stops at the first missing section, since carrying npos on as the start would make the
        // later ones fail too.
        ASSERT_NE(found, std::string_view::npos) << section;
        at = found;
    }
    // The direct lookup is case-sensitive as well and gives an empty result, which must not be
    // dereferenced.
    EXPECT_FALSE(guide_document("Prompt"));
}

TEST_F(LibraryTools, ModelsPluginsAndServicesAsTheWindowSeesThem) {
    // The commands invoked below go through the dispatcher, so it has to be running on this test's
    // kernel first.
    vx::app::restart_dispatcher(kernel);
    // The expected value is the window command's own answer, so these checks hold whatever the
    // lists contain and fail only when tool and window differ.
    EXPECT_EQ(*call("vexlume_list_models", {}), *vx::app::invoke("flow_list_models", {}));
    EXPECT_EQ(*call("vexlume_list_plugins", {}), *vx::app::invoke("flow_list_plugins", {}));
    EXPECT_EQ(*call("vexlume_list_services", {}), *vx::app::invoke("flow_list_services", {}));
    struct Case {
        std::string tool;
        vx::Json args;
        std::string outcome;
    };
    // 4294967296 is 2^32, one more than 32 bits can hold, and is refused as out of range; 0 fits
    // and gets the command's own error. A name of 3 counts as missing. Cancelling something that
    // is not running is no error but answers false.
    for (const Case& c : std::vector<Case>{
             {"vexlume_stop_all_services", {}, R"({"stopped":0})"},
             {"vexlume_list_downloads", {}, R"({"models":[],"plugins":[]})"},
             {"vexlume_stop_service", {}, "缺少参数 worker"},
             {"vexlume_kill_process", {}, "缺少参数 pid"},
             {"vexlume_kill_process", {{"pid", 4294967296}}, "pid 超出范围"},
             {"vexlume_kill_process", {{"pid", 0}}, vx::app::invoke("flow_kill_process", {{"pid", 0}}).error()},
             {"vexlume_cancel_download", {}, "缺少参数 model_id"},
             {"vexlume_cancel_download", {{"model_id", "flux"}}, R"({"model_id":"flux","cancelled":false})"},
             {"vexlume_cancel_install", {{"name", 3}}, "缺少参数 name"},
             {"vexlume_cancel_install", {{"name", "nope"}}, R"({"name":"nope","cancelled":false})"},
         })
        EXPECT_EQ(text(c.tool, c.args), c.outcome) << c.tool;
    // A running install is listed, and its cancel flags it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    vx::app::managed_state()->get<vx::app::PluginInstalls>()->table->running["ltx"] = flag;
    EXPECT_EQ(text("vexlume_list_downloads", {}), R"({"models":[],"plugins":["ltx"]})");
    EXPECT_EQ(text("vexlume_cancel_install", {{"name", "ltx"}}), R"({"name":"ltx","cancelled":true})");
    EXPECT_TRUE(*flag);
    // The entry was put in by hand with no installer behind it, and the table lives in managed
    // state rather than in the fixture, so the test removes it itself.
    vx::app::managed_state()->get<vx::app::PluginInstalls>()->table->running.clear();

    // A worker without a session: the command's own text, under "result".
    auto stopped = call("vexlume_stop_service", {{"worker", "nope"}});
    auto direct = vx::app::invoke("flow_stop_service", {{"worker", "nope"}});
    // Passes whether the command succeeds or refuses, as long as both routes agree. The command
    // runs twice, so its answer has to be the same the second time.
    EXPECT_EQ(stopped ? vx::json::write(*stopped) : stopped.error(),
              direct ? vx::json::write(vx::Json{{"result", *direct}}) : direct.error());
}

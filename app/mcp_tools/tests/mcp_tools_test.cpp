// The tool dispatcher's frame, the argument readers and the recent-calls arm
// as tables, and the remote-caller policy on real folders and links in a
// temporary home.
#include "vx/graph/flow_doc.h"
#include "vx/mcp/catalog.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/policy.h"
#include "vx/mcp/tools/args.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/paths.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"

#include "tool_calls.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace vx::mcp;
using namespace vx::mcp::tools;
namespace mcp_msg = vx::mcp::msg;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

using vx::mcp::tools::testing::parse;
using vx::mcp::tools::testing::kGraph;

// The failure text, or the value's compact text.
std::string outcome_text(const auto& r) { return r ? vx::json::write(*r) : r.error(); }


}  // namespace

// The vectors are compared whole, so a tool missing on one side, listed twice or moved fails.
// get_ref borrows the string held in the catalogue's JSON; get would return a temporary and leave
// the view dangling.
TEST(McpTools, TableFollowsTheCatalogue) {
    std::vector<std::string_view> listed;
    for (const vx::Json& t : tools_list()) listed.push_back(t["name"].get_ref<const std::string&>());
    EXPECT_EQ(tool_names(), listed);
}

// A refused call comes back as an error text, a served one as the content envelope, and
// outcome_text folds both into one string so that a single table covers them.
TEST(McpTools, NameMatchArgumentCheckAndEnvelope) {
    ToolCallLog log;
    ToolContext context{log};
    struct Case {
        std::string params;
        std::string outcome;
    };
    // Names match exactly: other letter case or a trailing space is unknown, and a name that is
    // missing or no string counts as empty. Undeclared keys are reported in the order they were
    // sent, "b" before "a". The total stays 0 in the last rows although earlier rows made calls,
    // so handle_tools_call does not write to the log itself; recording is a separate step.
    for (const auto& c : std::vector<Case>{
             {R"({"name":"VEXLUME_RECENT_CALLS"})", "未知工具: VEXLUME_RECENT_CALLS"},
             {R"({"name":"vexlume_recent_calls "})", "未知工具: vexlume_recent_calls "},
             {R"({"name":""})", "未知工具: "},
             {R"({"arguments":{}})", "未知工具: "},
             {R"({"name":7})", "未知工具: "},
             {"null", "未知工具: "},
             // Undeclared keys are refused before the arm, even for a tool not built yet.
             {R"({"name":"vexlume_list_queue","arguments":{"x":1}})", "vexlume_list_queue 不认参数「x」；可用参数：无"},
             {R"({"name":"vexlume_run_status","arguments":{"b":1,"a":1}})",
              "vexlume_run_status 不认参数「b、a」；可用参数：execution_id、taskId"},
             {R"({"name":"vexlume_recent_calls","arguments":{"limit":1,"verbose":true}})",
              "vexlume_recent_calls 不认参数「verbose」；可用参数：limit、only_failed"},
             // Arguments that are no object pass the check; the arm takes its defaults.
             {R"({"name":"vexlume_recent_calls","arguments":[1,2]})",
              R"({"content":[{"type":"text","text":"{\"total\":0,\"capacity\":200,\"calls\":[]}"}],"isError":false})"},
             {R"({"name":"vexlume_recent_calls","arguments":"x"})",
              R"({"content":[{"type":"text","text":"{\"total\":0,\"capacity\":200,\"calls\":[]}"}],"isError":false})"},
             {R"({"name":"vexlume_recent_calls","arguments":null})",
              R"({"content":[{"type":"text","text":"{\"total\":0,\"capacity\":200,\"calls\":[]}"}],"isError":false})"},
         })
        EXPECT_EQ(outcome_text(handle_tools_call(parse(c.params), context)), c.outcome) << c.params;
    // The text part holds the value as JSON, so a bare string keeps its quotes and a client can
    // parse the text in the same way for any result.
    EXPECT_EQ(vx::json::write(tool_result("bare")),
              R"({"content":[{"type":"text","text":"\"bare\""}],"isError":false})");
    EXPECT_EQ(vx::json::write(tool_result(vx::Json::array({1, 2.5}))),
              R"({"content":[{"type":"text","text":"[1,2.5]"}],"isError":false})");
}

// Of 250 records every fifth fails, starting with the first. The log keeps the newest 200, numbers
// 50 to 249, and 40 of those are failures; that is where the 200 and the 40 in the table come
// from.
TEST(McpTools, RecentCallsReadsLimitAndOnlyFailed) {
    ToolCallLog log;
    for (int i = 0; i < 250; ++i)
        record_tool_call(log, {{"name", "t"}}, i % 5 ? ToolOutcome(vx::Json(1)) : ToolOutcome(std::unexpected("x")), 0, 0);
    ToolContext context{log};
    struct Case {
        std::string arguments;
        std::size_t shown;
    };
    // A limit that is negative, fractional or a string falls back to 30 without an error, and one
    // above the capacity is cut to 200. Zero is a real limit and shows nothing, so it must not be
    // taken for "not given". The string "true" is no boolean, so the filter stays off and all 200
    // are shown.
    for (const auto& c : std::vector<Case>{{"{}", 30},
                                           {R"({"limit":-5})", 30},
                                           {R"({"limit":2.5})", 30},
                                           {R"({"limit":"7"})", 30},
                                           {R"({"limit":1000})", 200},
                                           {R"({"limit":0})", 0},
                                           {R"({"limit":7})", 7},
                                           {R"({"limit":200,"only_failed":true})", 40},
                                           {R"({"limit":200,"only_failed":"true"})", 200}}) {
        auto r = handle_tools_call(parse(fmt::format(R"({{"name":"vexlume_recent_calls","arguments":{}}})", c.arguments)),
                                   context);
        ASSERT_TRUE(r) << r.error();
        // The envelope carries JSON inside a JSON string, so the text has to be parsed a second
        // time before its fields can be read.
        const vx::Json value = parse((*r)["content"][0]["text"].get<std::string>());
        EXPECT_EQ(value["calls"].size(), c.shown) << c.arguments;
        // The total is the number of records kept, not the 250 ever made, and neither the limit
        // nor the filter changes it.
        EXPECT_EQ(value["total"], 200) << c.arguments;
    }
}

TEST(McpToolArgs, ReadersAndTheirTexts) {
    // One object holds a value of each awkward kind for all the readers. "max" is the largest
    // 32-bit number and "big" the one after it, so the pair marks the exact edge.
    const vx::Json a = parse(R"({"s":"","n":-1,"f":2.5,"u":7,"big":4294967296,"max":4294967295,"b":true,
                                 "list":["x","y"],"mixed":["x",1],"nul":null,"str":"3"})");
    // An empty string is a given value. Whether it makes sense is left to the tool that asked for
    // it.
    EXPECT_EQ(arg_string(a, "s"), "");
    // A value of the wrong type reads the same as an absent one, null included, so the caller gets
    // a single text for both.
    for (const char* key : {"n", "nul", "absent", "list"}) EXPECT_EQ(arg_string(a, key).error(), fmt::format("缺少参数 {}", key));
    // The arguments may be no object at all. An array that happens to hold the key's name still
    // has no such argument.
    EXPECT_EQ(arg_string(vx::Json::array({"s"}), "s").error(), "缺少参数 s");
    EXPECT_EQ(opt_string(a, "str"), "3");
    EXPECT_EQ(opt_string(a, "u"), std::nullopt);
    EXPECT_TRUE(opt_bool(a, "b", false));
    // "3" is no boolean, so the fallback is returned; true is passed as the fallback to tell this
    // apart from a plain false.
    EXPECT_TRUE(opt_bool(a, "str", true));
    EXPECT_EQ(opt_string_list(a, "list"), (std::vector<std::string>{"x", "y"}));
    // One element of the wrong type drops the whole list. Returning just the strings would hide
    // part of what the caller sent.
    EXPECT_EQ(opt_string_list(a, "mixed"), std::nullopt);
    struct Count {
        const char* key;
        std::uint64_t got;
    };
    // This reader never fails: the default is 30 and the cap 100. "big" is an integer and is cut
    // to 100, while the negative, the fraction and the string take the default and not the nearest
    // bound.
    for (auto c : std::vector<Count>{{"u", 7}, {"big", 100}, {"n", 30}, {"f", 30}, {"str", 30}, {"absent", 30}})
        EXPECT_EQ(bounded_count(a, c.key, 30, 100), c.got) << c.key;

    struct Text {
        const char* key;
        std::string opt_u32, req_u32;
    };
    // The two readers differ on bad input. The optional one says that -1, 2.5 and "3" must be
    // integers; the required one calls them missing. Overflow has its own text in both. Null
    // counts as not given, so the optional reader returns no value and no error.
    for (const auto& c : std::vector<Text>{{"u", "7", "7"},
                                           {"max", "4294967295", "4294967295"},
                                           {"big", "big 太大", "big 超出范围"},
                                           {"n", "n 必须是整数", "缺少参数 n"},
                                           {"f", "f 必须是整数", "缺少参数 f"},
                                           {"str", "str 必须是整数", "缺少参数 str"},
                                           {"nul", "none", "缺少参数 nul"},
                                           {"absent", "none", "缺少参数 absent"}}) {
        auto o = opt_u32(a, c.key);
        // The result has two layers: the outer one tells whether reading failed, the inner one
        // whether a value was given, hence the double dereference.
        EXPECT_EQ(o ? (*o ? std::to_string(**o) : "none") : o.error(), c.opt_u32) << c.key;
        auto r = req_u32(a, c.key);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.req_u32) << c.key;
    }
    // Integers and fractions are both taken as numbers, but a string of digits is not converted.
    EXPECT_EQ(req_number(a, "f"), 2.5);
    EXPECT_EQ(req_number(a, "u"), 7.0);
    EXPECT_EQ(req_number(a, "str").error(), "缺少参数 str");
    // The wording differs from the other readers here: the task id's text leaves out the word for
    // "parameter", so it cannot share their format.
    EXPECT_EQ(req_task_id(a, "task_id").error(), "缺少 task_id");
    // An absent key is reported as missing, a present one that does not fit names the key and adds
    // the reader's detail. request_arg reads the arguments as a whole, so its text has no key to
    // name; it fails here because an object is no list.
    EXPECT_EQ(parsed_arg<std::vector<std::string>>(a, "list").value().size(), 2u);
    EXPECT_EQ(parsed_arg<std::vector<std::string>>(a, "sources").error(), "缺少参数 sources");
    EXPECT_THAT(parsed_arg<std::vector<std::string>>(a, "mixed").error(), StartsWith("mixed 解析失败: "));
    EXPECT_THAT(request_arg<std::vector<std::string>>(a).error(), StartsWith("参数解析失败: "));
}

TEST(McpToolArgs, GraphAndFlowDocument) {
    // The expected start of the missing-graph text stops one letter early on purpose. The size
    // check below demands that something follow the start, and the final "h" satisfies it for
    // these two rows; in the parse failures it is the reader's detail.
    struct Case {
        std::string args;
        std::string outcome;  // a failure's start, or "ok"
    };
    // Null is treated differently here than by the optional readers: a null graph is present and
    // fails to parse, while an empty object or an array has no graph at all.
    for (const auto& c : std::vector<Case>{
             {"{}", "缺少参数 grap"},
             {"[]", "缺少参数 grap"},
             {R"({"graph":"text"})", "graph 解析失败: "},
             {R"({"graph":null})", "graph 解析失败: "},
             {fmt::format(R"({{"graph":{}}})", kGraph), "ok"},
         }) {
        auto g = parse_graph_arg(parse(c.args));
        if (c.outcome == "ok") {
            EXPECT_TRUE(g) << g.error();
        } else {
            ASSERT_FALSE(g) << c.args;
            EXPECT_THAT(g.error(), StartsWith(c.outcome)) << c.args;
            EXPECT_GT(g.error().size(), c.outcome.size()) << "no detail";
        }
    }
    // "doc" wins even beside a broken graph; a null doc or null positions fail with the reader's detail.
    const std::string doc = fmt::format(R"({{"graph":{},"mask_bases":{{}}}})", kGraph);
    auto d = build_flow_doc(parse(fmt::format(R"({{"doc":{},"graph":"broken"}})", doc)));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->graph.nodes.size(), 1u);
    // A null doc does not fall back to the graph beside it: the presence of the key decides which
    // form is read.
    EXPECT_THAT(build_flow_doc(parse(R"({"doc":null,"graph":{}})")).error(), StartsWith("doc 解析失败: "));
    EXPECT_THAT(build_flow_doc(parse(fmt::format(R"({{"graph":{},"positions":null}})", kGraph))).error(),
                StartsWith("positions 解析失败: "));
    // A position needs two numbers; one alone fails the whole call and is not filled up with a
    // zero.
    EXPECT_THAT(build_flow_doc(parse(fmt::format(R"({{"graph":{},"positions":{{"a":[1]}}}})", kGraph))).error(),
                StartsWith("positions 解析失败: "));
    // Positions alone make no document, so the graph is asked for first.
    EXPECT_EQ(build_flow_doc(parse(R"({"positions":{}})")).error(), "缺少参数 graph");
    auto p = build_flow_doc(parse(fmt::format(R"({{"graph":{},"positions":{{"a":[1.5,-2]}}}})", kGraph)));
    ASSERT_TRUE(p) << p.error();
    // Graph and positions sent apart must give the same document as when they are read as one. The
    // fraction and the negative number show that coordinates are neither rounded nor clamped.
    EXPECT_EQ(vx::graph::flow_doc_to_json(*p),
              vx::graph::flow_doc_to_json(
                  vx::graph::flow_doc_from_value(parse(fmt::format(R"({{"graph":{},"positions":{{"a":[1.5,-2]}}}})", kGraph)))
                      .value()));
}

// Builds a real folder tree, because the policy follows links and looks at what exists; paths made
// up as text could not show that. First come the calls judged by class and path, then other
// workspace settings, then writes, and last the same rules under remote admin.
TEST(McpPolicy, RemoteCallsByClassAndPath) {
    vx::testing::TestHome home;
    const fs::path data = home.data_home();
    const fs::path workspace = home.root() / "workspace";
    const fs::path outside = home.root() / "outside";
    const fs::path out = vx::app::output_dir();
    // The workspace and the outside folder are siblings under the temporary root, so neither lies
    // in the data home. The uploads folder is created but stays empty, which matters in the write
    // table below.
    for (const fs::path& d : {workspace, outside, out, data / "output" / "flow" / "uploads"}) fs::create_directories(d);
    // Both links sit in a folder that looks allowed and lead to the outside one, so a check on the
    // path's text alone would let them through. The third link points at a name that does not
    // exist, where resolving the target cannot simply succeed.
    fs::create_directory_symlink(outside, out / "escape");
    fs::create_directory_symlink(outside, data / "escape");
    fs::create_symlink(outside / "missing", data / "dangling");
    vx::testing::write_file(data / "clip.wav", "RIFF");
    // Run folders inside the output folder: the window user's "user", another agent's "theirs", the caller's own "run".
    using vx::catalog::RunSight;
    // The answer decides what a remote caller may do with a run: a hidden one cannot even be read,
    // a seen one can be read but not written, and in its own the caller may replace files. Paths
    // outside these three folders get none and are judged by the layout.
    const auto runs = [&](const fs::path& p) {
        if (vx::paths::resolves_inside(p, out / "user")) return RunSight::hidden;
        if (vx::paths::resolves_inside(p, out / "theirs")) return RunSight::seen;
        if (vx::paths::resolves_inside(p, out / "run")) return RunSight::own;
        return RunSight::none;
    };
    // The same reach serves the read checks, the write checks and the remote-admin checks, so
    // differences between their results come from the rules and the environment, not from the
    // folders.
    const vx::catalog::RemoteReach roots = vx::catalog::layout_reach(data, {{workspace, vx::layout::Place::workspace}}, runs);
    auto args = [](std::string_view key, const fs::path& p) { return vx::Json{{std::string(key), p.string()}}; };
    const std::string export_refusal = fmt::format(mcp_msg::kRemoteExport, out.string());
    // The refusal repeats the path as the caller wrote it, relative or with its dots, and not in
    // resolved form.
    auto path_refusal = [](const fs::path& p) { return fmt::format(mcp_msg::kRemotePath, p.string()); };

    ::unsetenv("VEXLUME_MCP_REMOTE_ADMIN");
    // These tools are refused by name: the arguments are empty, so no path can be the cause. The
    // variable is unset just before, since a value inherited from the environment would lift the
    // rule.
    for (std::string_view tool :
         {"vexlume_save_graph", "vexlume_delete_graph", "vexlume_rename_graph", "vexlume_import_package",
          "vexlume_download_model", "vexlume_cancel_download", "vexlume_install_plugin", "vexlume_cancel_install",
          "vexlume_clear_queue", "vexlume_set_vram_budget", "vexlume_stop_service", "vexlume_stop_all_services",
          "vexlume_kill_process", "vexlume_import_assets", "vexlume_delete_asset", "vexlume_set_llm_settings",
          "vexlume_cleanup_cache", "vexlume_reply_feedback"})
        EXPECT_EQ(check_remote_call(tool, vx::Json::object(), roots), fmt::format(mcp_msg::kRemoteAdmin, tool));
    // No refusal means that the call is let through; the tool itself is not run here.
    struct Case {
        std::string tool;
        vx::Json args;
        std::optional<std::string> refusal;
    };
    // Paths are judged by where they lead. "nope/../escape" passes through a folder that does not
    // exist and still ends at the link, so it is refused; so is a text with a zero byte.
    // workspace_path is an admin call only when it sets a path. "note: a clip" has a colon but is
    // a file name, unlike "ftp:x". An export to flow/packages/models.json lies in the output
    // folder, yet gets the path refusal because the program owns that place; its text shows the
    // absolute path, since exports resolve against the output folder.
    const std::vector<Case> cases = {
        {"vexlume_workspace_path", vx::Json::object(), std::nullopt},
        {"vexlume_workspace_path", args("path", workspace / "new"), fmt::format(mcp_msg::kRemoteAdmin, "vexlume_workspace_path")},
        {"vexlume_list_queue", vx::Json::object(), std::nullopt},
        {"vexlume_probe_video", args("path", data / "output" / "flow" / "uploads" / "a.mp4"), std::nullopt},
        // The program's own places, there or not; the data home's other files.
        {"vexlume_probe_video", args("path", data / "plugins" / "demo" / "plugin.json"),
         path_refusal(data / "plugins" / "demo" / "plugin.json")},
        {"vexlume_probe_video", {{"path", "plugins/demo/plugin.json"}}, path_refusal("plugins/demo/plugin.json")},
        {"vexlume_probe_video", {{"path", "output/../models/x.pth"}}, path_refusal("output/../models/x.pth")},
        {"vexlume_probe_video", args("path", out / "flow" / "packages" / "models.json"),
         path_refusal(out / "flow" / "packages" / "models.json")},
        {"vexlume_probe_video", args("path", data / "clip.wav"), path_refusal(data / "clip.wav")},
        {"vexlume_probe_video", args("path", data), path_refusal(data)},
        // A place of the data home the layout does not know: named where nothing lies on its way.
        {"vexlume_probe_video", {{"path", "new/a.mp4"}}, std::nullopt},
        {"vexlume_probe_video", {{"path", "escape"}}, path_refusal("escape")},
        {"vexlume_probe_video", {{"path", "output/flow/hw.json"}}, path_refusal("output/flow/hw.json")},
        {"vexlume_probe_video", {{"path", "output/flow/graphs/a.json"}}, path_refusal("output/flow/graphs/a.json")},
        {"vexlume_probe_video", {{"path", "output/flow/.tmp/_cache/x"}}, path_refusal("output/flow/.tmp/_cache/x")},
        {"vexlume_probe_video", {{"path", "output/theirs/a.mp4"}}, std::nullopt},
        // Texts a consumer reads as URLs.
        {"vexlume_probe_video", {{"path", "file:/etc/passwd"}}, path_refusal("file:/etc/passwd")},
        {"vexlume_probe_video", {{"path", "file:///etc/passwd"}}, path_refusal("file:///etc/passwd")},
        {"vexlume_probe_video", {{"path", "http://h/a.mp4"}}, path_refusal("http://h/a.mp4")},
        {"vexlume_probe_video", {{"path", "data:,x"}}, path_refusal("data:,x")},
        {"vexlume_probe_video", {{"path", "ftp:x"}}, path_refusal("ftp:x")},
        {"vexlume_probe_video", {{"path", "note: a clip"}}, std::nullopt},
        {"vexlume_probe_video", args("path", workspace / "sub" / "a.mp4"), std::nullopt},
        {"vexlume_probe_video", args("path", outside / "a.mp4"), path_refusal(outside / "a.mp4")},
        {"vexlume_probe_video", args("path", data / ".." / "outside" / "a.mp4"), path_refusal(data / ".." / "outside" / "a.mp4")},
        {"vexlume_probe_video", args("path", data / "escape" / "a.mp4"), path_refusal(data / "escape" / "a.mp4")},
        {"vexlume_probe_video", args("path", data / "dangling"), path_refusal(data / "dangling")},
        {"vexlume_probe_video", args("path", data / "nope" / ".." / "escape"), path_refusal(data / "nope" / ".." / "escape")},
        {"vexlume_probe_video", {{"path", ""}}, path_refusal("")},
        // A relative text is below the data home, links followed as in its absolute form.
        {"vexlume_probe_video", {{"path", "output/flow/uploads/a.mp4"}}, std::nullopt},
        {"vexlume_probe_video", {{"path", "escape/a.mp4"}}, path_refusal("escape/a.mp4")},
        {"vexlume_probe_video", {{"path", "../outside/a.mp4"}}, path_refusal("../outside/a.mp4")},
        {"vexlume_probe_video", {{"path", "output/user/a.mp4"}}, path_refusal("output/user/a.mp4")},
        {"vexlume_probe_video", args("path", out / "user"), path_refusal(out / "user")},
        {"vexlume_probe_video", {{"path", (data / "a").string() + std::string(1, '\0') + "b"}},
         path_refusal((data / "a").string() + std::string(1, '\0') + "b")},
        {"vexlume_extract_audio", args("video_path", "/etc/passwd"), path_refusal("/etc/passwd")},
        {"vexlume_export_package", args("path", out / "new" / "a.vxlflow"), std::nullopt},
        {"vexlume_export_package", args("path", data / "a.vxlflow"), export_refusal},
        {"vexlume_export_package", args("path", out / "escape" / "a.vxlflow"), export_refusal},
        {"vexlume_export_package", {{"path", 3}}, export_refusal},
        // The export's relative path is in the output folder.
        {"vexlume_export_package", {{"path", "new/b.vxlflow"}}, std::nullopt},
        {"vexlume_export_package", {{"path", "escape/b.vxlflow"}}, export_refusal},
        {"vexlume_export_package", {{"path", "flow/packages/models.json"}},
         path_refusal(out / "flow" / "packages" / "models.json")},
    };
    for (const auto& c : cases) EXPECT_EQ(check_remote_call(c.tool, c.args, roots), c.refusal) << c.tool << " " << c.args.dump();

    // A workspace set to the data home, or holding it, reaches what the layout gives: the
    // data home's other files are the program's; a workspace inside a program folder reaches nothing.
    for (const fs::path& at : {data, home.root()}) {
        const auto at_home = vx::catalog::layout_reach(data, {{at, vx::layout::Place::workspace}}, runs);
        EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", data / "clip.wav"), at_home),
                  path_refusal(data / "clip.wav"));
        EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", out / "a.mp4"), at_home), std::nullopt);
    }
    // The two workspaces differ in their parent alone. "models" belongs to the program, so a
    // workspace there opens nothing; "mine" is a name the layout does not know, so setting it as
    // the workspace opens it.
    const auto in_models = vx::catalog::layout_reach(data, {{data / "models" / "mine", vx::layout::Place::workspace}}, runs);
    const auto in_home = vx::catalog::layout_reach(data, {{data / "mine", vx::layout::Place::workspace}}, runs);
    EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", data / "mine" / "a.mp4"), in_home), std::nullopt);
    EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", data / "models" / "mine" / "a.mp4"), in_models),
              path_refusal(data / "models" / "mine" / "a.mp4"));
    // A place of the program's found outside the data home holds back what a place of the user's holds.
    const auto settings =
        vx::catalog::layout_reach(data, {{home.root(), vx::layout::Place::workspace}, {workspace / ".vexlume", vx::layout::Place::settings}});
    EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", workspace / ".vexlume" / "data.db"), settings),
              path_refusal(workspace / ".vexlume" / "data.db"));
    EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", workspace / "a.mp4"), settings), std::nullopt);

    // What a remote caller writes: new names in the user's places, outside others' runs; what
    // is there already only in its own runs; never a place of the program's, nor one of the layout itself.
    vx::testing::write_file(out / "ds" / "frame_0001.jpg", "USER");
    vx::testing::write_file(out / "run" / "mine.json", "AGENT");
    vx::testing::write_file(out / "theirs" / "a.png", "OTHER AGENT");
    fs::create_directories(out / "empty");
    // The link's target is missing but would lie in the output folder. Writing through it is still
    // refused, and as a path, not as an overwrite.
    fs::create_symlink(out / "nowhere", out / "link");
    const auto overwrite = [](const std::string& text) { return fmt::format(mcp_msg::kRemoteOverwrite, text); };
    // What is there already decides, not just the folder. "ds" holds a file and is refused,
    // "empty" holds nothing and passes. The uploads folder is just as empty but is part of the
    // layout, so it is refused itself while a new name inside it is fine. In another agent's run
    // even a new name is refused, and in the caller's own an existing file may be replaced.
    // Relative texts start at the data home, so "output/ds" gets the same answer as its absolute
    // form.
    for (const auto& [text, refusal] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {(out / "ds").string(), overwrite((out / "ds").string())},
             {(out / "ds" / "frame_0001.jpg").string(), overwrite((out / "ds" / "frame_0001.jpg").string())},
             {"output/ds", overwrite("output/ds")},
             {(out / "link").string(), path_refusal(out / "link")},
             {(out / "run" / "mine.json").string(), std::nullopt},
             {(out / "run" / "new.json").string(), std::nullopt},
             {(out / "theirs" / "a.png").string(), overwrite((out / "theirs" / "a.png").string())},
             {(out / "theirs" / "new.png").string(), overwrite((out / "theirs" / "new.png").string())},
             {(out / "empty").string(), std::nullopt},
             {(out / "new").string(), std::nullopt},
             {"output/flow/hw.json", path_refusal("output/flow/hw.json")},
             {"output/flow/feedback/x.md", path_refusal("output/flow/feedback/x.md")},
             {"output/flow/uploads", overwrite("output/flow/uploads")},
             {"output/flow/uploads/status.json", std::nullopt},
             {(data / "data.db.planted").string(), path_refusal(data / "data.db.planted")},
         })
        EXPECT_EQ(vx::catalog::remote_write_refusal({text}, roots), refusal) << text;

    // Remote admin lifts the admin class, the export folder and the path rule: every path passes.
    ::setenv("VEXLUME_MCP_REMOTE_ADMIN", "1", 1);
    // The reach was built while the variable was unset and is not rebuilt, so the variable has to
    // be read at the time of the check.
    EXPECT_EQ(check_remote_call("vexlume_kill_process", {{"pid", 1}}, roots), std::nullopt);
    EXPECT_EQ(check_remote_call("vexlume_workspace_path", args("path", workspace / "new"), roots), std::nullopt);
    EXPECT_EQ(check_remote_call("vexlume_export_package", args("path", data / "a.vxlflow"), roots), std::nullopt);
    // This path leaves the output folder through the link and was refused in the table above; here
    // it passes, so links are no longer held against the caller either.
    EXPECT_EQ(check_remote_call("vexlume_export_package", args("path", out / "escape" / "a.vxlflow"), roots), std::nullopt);
    // One source lies in the workspace and one outside, so the list passes only if the path rule
    // is lifted for both.
    const vx::Json sources = {{"sources", {(workspace / "a.png").string(), (outside / "b.png").string()}}};
    EXPECT_EQ(check_remote_call("vexlume_import_assets", sources, roots), std::nullopt);
    EXPECT_EQ(check_remote_call("vexlume_probe_video", args("path", outside / "c.mp4"), roots), std::nullopt);
    ::setenv("VEXLUME_MCP_REMOTE_ADMIN", "yes", 1);
    // Not just any non-empty value turns remote admin on: "yes" leaves the refusal in force.
    EXPECT_EQ(check_remote_call("vexlume_kill_process", {{"pid", 1}}, roots), fmt::format(mcp_msg::kRemoteAdmin, "vexlume_kill_process"));
    ::unsetenv("VEXLUME_MCP_REMOTE_ADMIN");
}

// The tool catalogue's structure, the argument check, the call audit and the
// JSON-RPC answers as tables, without sockets: what "tools/list" sends, which
// keys a call may carry, what the audit keeps of a call, and each method's
// answer text with its member order.
#include "vx/command/command_messages.h"
#include "vx/mcp/audit.h"
#include "vx/mcp/catalog.h"
#include "vx/mcp/jsonrpc.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/shell/output_dirs.h"
#include "vx/testing/test_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace vx::mcp;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// Lists an object's keys in iteration order. The order checks below depend on vx::Json keeping
// insertion order: the audit row that sends "b" before "a" expects them back as b, a.
std::vector<std::string> keys_of(const vx::Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Scans the catalogue from the front and returns a reference into the list that tools_list()
// gives, so the result is usable only as long as that list lives.
const vx::Json& tool(std::string_view name) {
    for (const vx::Json& t : tools_list())
        if (t["name"] == name) return t;
    // An unknown name throws instead of yielding a null value. The scan of tool names in
    // descriptions relies on this, since it checks with EXPECT_NO_THROW.
    throw std::runtime_error("no tool " + std::string(name));
}

const vx::Json& props(std::string_view name) { return tool(name)["inputSchema"]["properties"]; }

// Every key of a schema and of the schemas nested in it, depth first.
void collect_keys(const vx::Json& schema, std::set<std::string>& into) {
    // "additionalProperties" may be the plain value true instead of a schema; the recursion ends
    // there.
    if (!schema.is_object()) return;
    for (const auto& [k, v] : schema.items()) {
        into.insert(k);
        // These are the two keywords whose values are visited in turn. Other keys, such as "enum",
        // are recorded by name and their values are left alone.
        if (k == "items" || k == "additionalProperties") collect_keys(v, into);
    }
}

// The subsequence of `order` that `keys` must equal.
bool in_order(const std::vector<std::string>& keys, const std::vector<std::string>& order) {
    // One cursor moves forward through `order` and never goes back. For {type, description}
    // against {type, enum, items, additionalProperties, description}, it matches at 0, skips to 4,
    // matches again and the answer is true. For {description, type} the first match leaves the
    // cursor at 5, so "type" is not found and the answer is false.
    std::size_t i = 0;
    for (const auto& k : keys) {
        while (i < order.size() && order[i] != k) ++i;
        // The cursor ran off the end, which happens for a key that is unknown, repeated or out of
        // order.
        if (i == order.size()) return false;
        // Stepping past the match keeps one entry of `order` from serving two equal keys.
        ++i;
    }
    return true;
}

}  // namespace

// Walks the whole catalogue once, checking the shape of each tool and collecting the exceptional
// properties by name; the lists gathered on the way are compared after the loop. Adding, moving or
// renaming a tool means updating the count, the fixed positions and possibly those lists.
TEST(McpCatalog, FrameOrderAndKeyOrders) {
    const vx::Json& tools = tools_list();
    // A wrong count stops the test here, because the fixed indexes below need a list of this
    // length.
    ASSERT_EQ(tools.size(), 58u);
    EXPECT_EQ(tools.front()["name"], "vexlume_get_guide");
    // Positions are part of what is pinned: a tool inserted ahead of one of these shifts it and
    // fails the check, even if the names themselves are unchanged.
    EXPECT_EQ(tools[11]["name"], "vexlume_recent_calls");
    EXPECT_EQ(tools[29]["name"], "vexlume_list_downloads");
    EXPECT_EQ(tools[28]["name"], "vexlume_cancel_install");
    EXPECT_EQ(tools.back()["name"], "vexlume_reply_feedback");

    std::set<std::string> names;
    // The "graph" property of one tool serves as the reference text; the loop compares each other
    // "graph" property with it, so a change to one has to reach them all.
    const std::string graph_text = vx::json::write(props("vexlume_run_graph")["graph"]);
    std::vector<std::string> graph_tools, type_only, free_objects;
    for (const vx::Json& t : tools) {
        const std::string name = t["name"];
        // insert() reports false in `second` when the name is already in the set, which is how a
        // duplicate tool name shows up.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_THAT(name, StartsWith("vexlume_"));
        EXPECT_THAT(keys_of(t), ElementsAre("name", "description", "inputSchema"));
        const vx::Json& schema = t["inputSchema"];
        // A subsequence check, so a tool without "required" passes, while a key outside these
        // three fails.
        EXPECT_TRUE(in_order(keys_of(schema), {"type", "properties", "required"})) << name;
        EXPECT_EQ(schema["type"], "object");
        // "required" may be left out but not sent as an empty array, and each name in it has to be
        // a declared property.
        if (schema.contains("required")) {
            EXPECT_FALSE(schema["required"].empty()) << name;
            for (const auto& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r)) << name;
        }
        for (const auto& [key, p] : schema["properties"].items()) {
            // The set is filled afresh for each property, from the property's own schema and those
            // under it, so a bound placed inside "items" is caught as well.
            std::set<std::string> all;
            collect_keys(p, all);
            for (const char* bound : {"default", "minimum", "maximum"}) EXPECT_FALSE(all.contains(bound)) << name;
            // front() needs at least one key, so an empty property schema is not a supported input
            // here.
            EXPECT_EQ(keys_of(p).front(), "type");
            // "graph" puts "description" before "additionalProperties", the reverse of the order
            // required of the other properties. The general check below would reject it, so it
            // gets its own exact key list and skips the rest of the loop body.
            if (key == "graph") {
                graph_tools.push_back(name);
                EXPECT_EQ(vx::json::write(p), graph_text) << name;
                EXPECT_THAT(keys_of(p), ElementsAre("type", "description", "additionalProperties"));
                continue;
            }
            EXPECT_TRUE(in_order(keys_of(p), {"type", "enum", "items", "additionalProperties", "description"}))
                << name << "." << key;
            // "type" was just checked to be the first key, so a size of one means a property that
            // has a type and no description.
            if (p.size() == 1) type_only.push_back(name + "." + key);
            // A missing key falls back to a null value, which is not equal to true. A nested
            // schema, as under "positions" of vexlume_save_graph, does not count as a free object
            // either.
            if (p.value("additionalProperties", vx::Json()) == true) free_objects.push_back(name + "." + key);
        }
        // Every tool a description names is in the catalogue.
        const std::string d = t["description"];
        // Static, so the pattern is compiled once and not again for each tool. The match is greedy
        // and takes the whole run of lower-case letters and underscores, so a longer tool name is
        // not mistaken for a shorter one that starts it.
        static const std::regex tool_name("vexlume_[a-z_]+");
        for (std::sregex_iterator m(d.begin(), d.end(), tool_name), end; m != end; ++m)
            EXPECT_NO_THROW(tool(m->str())) << name << " names " << m->str();
    }
    // ElementsAre compares order too. The three lists were filled during the walk, so their
    // entries have to follow the catalogue's order, not the alphabet.
    EXPECT_THAT(graph_tools, ElementsAre("vexlume_validate_graph", "vexlume_estimate_graph", "vexlume_run_graph",
                                         "vexlume_save_graph", "vexlume_export_package", "vexlume_check_graph"));
    EXPECT_THAT(type_only,
                ElementsAre("vexlume_run_status.execution_id", "vexlume_cancel_run.execution_id", "vexlume_get_graph.name",
                            "vexlume_delete_graph.name", "vexlume_cancel_download.model_id",
                            "vexlume_cancel_install.name", "vexlume_probe_video.path", "vexlume_analyze_frame.video",
                            "vexlume_extract_audio.video_path", "vexlume_media_status.taskId"));
    EXPECT_THAT(free_objects, ElementsAre("vexlume_run_template.params", "vexlume_save_graph.doc",
                                          "vexlume_export_package.doc", "vexlume_expand_spec.params",
                                          "vexlume_render_prompt.slots"));
    // Two builds are the same text, and the prebuilt answer is that text.
    EXPECT_EQ(vx::json::write(build_tools_list()), vx::json::write(tools));
    // The prebuilt text has to match byte for byte what writing {"tools": [...]} gives, so member
    // order and spacing count, not just equal content.
    EXPECT_EQ(tools_list_result_text(), vx::json::write(vx::Json{{"tools", tools}}));
}

TEST(McpCatalog, PropertiesAndRequiredOfSingleTools) {
    struct Case {
        std::string tool;
        std::vector<std::string> properties;
        // No value means that the schema has no "required" key at all, which differs from an empty
        // list.
        std::optional<std::vector<std::string>> required;
    };
    for (const auto& c : std::vector<Case>{
             {"vexlume_list_templates", {}, std::nullopt},
             {"vexlume_list_queue", {}, std::nullopt},
             {"vexlume_list_models", {}, std::nullopt},
             {"vexlume_list_graphs", {}, std::nullopt},
             {"vexlume_list_plugins", {}, std::nullopt},
             {"vexlume_cleanup_cache", {}, std::nullopt},
             {"vexlume_get_guide", {"topic"}, std::nullopt},
             {"vexlume_recent_calls", {"limit", "only_failed"}, std::nullopt},
             {"vexlume_set_llm_settings", {"api_key", "model", "base_url"}, std::nullopt},
             {"vexlume_workspace_path", {"path"}, std::nullopt},
             {"vexlume_run_graph", {"graph", "label", "targets", "refresh", "requestId"}, {{"graph"}}},
             {"vexlume_save_graph", {"name", "graph", "positions", "doc"}, {{"name"}}},
             {"vexlume_rename_graph", {"from", "to"}, {{"from", "to"}}},
             {"vexlume_export_package", {"path", "name", "desc", "graph", "doc"}, {{"path", "name"}}},
             {"vexlume_analyze_frame", {"video", "time"}, {{"video", "time"}}},
             {"vexlume_reply_feedback", {"id", "body", "author", "status"}, {{"id", "body"}}},
         }) {
        const vx::Json& schema = tool(c.tool)["inputSchema"];
        // Compares the names with their order, so swapping two properties in the catalogue fails
        // even though clients could still call the tool.
        EXPECT_EQ(keys_of(schema["properties"]), c.properties) << c.tool;
        EXPECT_EQ(schema.contains("required"), c.required.has_value()) << c.tool;
        if (c.required) {
            EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), *c.required) << c.tool;
        }
    }
    const vx::Json& timeline = props("vexlume_export_timeline");
    EXPECT_EQ(timeline.size(), 14u);
    EXPECT_EQ(tool("vexlume_export_timeline")["inputSchema"]["required"], vx::Json::array({"clips"}));
    for (const char* key : {"clips", "bgm_clips", "subs_clips", "overlay_clips"})
        EXPECT_EQ(vx::json::write(timeline[key]["items"]), R"({"type":"object","additionalProperties":true})");
    EXPECT_EQ(props("vexlume_get_guide")["topic"]["enum"], vx::Json::array({"prompt", "ltx", "h3", "usage"}));
    // The two run tools declare "label" and "refresh" identically; an edit to the wording in one
    // has to be made in the other.
    EXPECT_EQ(props("vexlume_run_graph")["label"], props("vexlume_run_template")["label"]);
    EXPECT_EQ(props("vexlume_run_graph")["refresh"], props("vexlume_run_template")["refresh"]);
    // "requestId" is deliberately not shared in the same way: only the vexlume_run_graph text
    // tells the caller to send it again after a reconnect or a retry, and the vexlume_run_template
    // text must not contain that phrase.
    EXPECT_THAT(props("vexlume_run_graph")["requestId"]["description"].get<std::string>(),
                ::testing::HasSubstr("断线重连/重试要带上它"));
    EXPECT_THAT(props("vexlume_run_template")["requestId"]["description"].get<std::string>(),
                ::testing::Not(::testing::HasSubstr("断线重连")));
    // Keys of "positions" are free, but each value is declared as an array of numbers.
    EXPECT_EQ(vx::json::write(props("vexlume_save_graph")["positions"]["additionalProperties"]),
              R"({"type":"array","items":{"type":"number"}})");
    EXPECT_EQ(props("vexlume_export_status")["task_id"], props("vexlume_export_cancel")["task_id"]);
    EXPECT_EQ(props("vexlume_analyze_frame")["time"]["type"], "number");
    // These take whole numbers, in contrast to "time" of vexlume_analyze_frame just above, which
    // is declared as "number" and admits fractions.
    for (auto [t, k] : std::vector<std::pair<const char*, const char*>>{{"vexlume_set_vram_budget", "gb"},
                                                                       {"vexlume_kill_process", "pid"},
                                                                       {"vexlume_preview_proxy", "max_width"},
                                                                       {"vexlume_list_feedback", "limit"}})
        EXPECT_EQ(props(t)[k]["type"], "integer") << t;
}

TEST(McpCatalog, ArgumentCheckRefusesOnlyUndeclaredKeys) {
    struct Case {
        std::string tool;
        vx::Json args;
        // No value means the arguments pass.
        std::optional<std::string> refusal;
    };
    // Only undeclared names are refused. A wrong type ("limit" as text), a missing required key,
    // an unknown tool and arguments that are no object all pass this check. In the row with b, a
    // and execution_id, the message lists b and a in the order sent, omits the accepted key, then
    // names the available ones; a tool without parameters shows 无 there.
    for (const auto& c : std::vector<Case>{
             {"vexlume_list_queue", {{"x", 1}}, "vexlume_list_queue 不认参数「x」；可用参数：无"},
             {"vexlume_list_queue", vx::Json::object(), std::nullopt},
             {"vexlume_run_status", vx::json::parse(R"({"b":1,"a":2,"execution_id":"e"})").value(),
              "vexlume_run_status 不认参数「b、a」；可用参数：execution_id、taskId"},
             {"vexlume_recent_calls", {{"limit", "x"}, {"zz", 1}},
              "vexlume_recent_calls 不认参数「zz」；可用参数：limit、only_failed"},
             {"vexlume_run_status", vx::Json::object(), std::nullopt},  // the reader reports the missing key
             {"vexlume_validate_graph", {{"graph", "text"}}, std::nullopt},
             {"vexlume_nope", {{"x", 1}}, std::nullopt},
             {"vexlume_list_queue", vx::Json::array({1, 2}), std::nullopt},
             {"vexlume_list_queue", "text", std::nullopt},
         })
        EXPECT_EQ(validate_tool_arguments(c.tool, c.args), c.refusal) << c.tool << " " << c.args.dump();
}

TEST(McpAudit, RecordsKeepNamesKeysAndFirstLines) {
    ToolCallLog log;
    const std::string long_line(300, 'x');
    // 250 characters of three UTF-8 bytes each, 750 bytes in all. The record keeps 200 characters,
    // which are 600 bytes; a cut at 200 bytes would keep 66 characters and split the next.
    std::string cjk;
    for (int i = 0; i < 250; ++i) cjk += "错";
    struct Case {
        vx::Json params;
        ToolOutcome outcome;
        std::string tool;
        std::vector<std::string> args;
        // No value stands for a successful call. An empty string is still a failure, and the
        // record must keep the two apart.
        std::optional<std::string> error;
    };
    // Argument values are dropped and just the top-level names stay, so "deep" does not appear. A
    // name that is not a string, or params that are no object, gives the placeholder, while an
    // empty string name is kept as it is.
    const std::vector<Case> cases = {
        {vx::json::parse(R"({"name":"t","arguments":{"b":1,"a":{"deep":2}}})").value(), vx::Json(1), "t", {"b", "a"},
         std::nullopt},
        {{{"name", "t"}}, std::unexpected("first line\r\nsecond"), "t", {}, "first line"},
        {{{"name", "t"}}, std::unexpected(long_line), "t", {}, std::string(200, 'x')},
        {{{"name", "t"}}, std::unexpected(cjk), "t", {}, cjk.substr(0, 600)},  // characters, not bytes
        {{{"name", "t"}}, std::unexpected(""), "t", {}, ""},
        {{{"name", 3}, {"arguments", {1, 2}}}, vx::Json(1), "(未命名)", {}, std::nullopt},
        {"params", vx::Json(1), "(未命名)", {}, std::nullopt},
        {{{"name", ""}}, vx::Json(1), "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        record_tool_call(log, c.params, c.outcome, 1000, 7);
        // The log is shared by all rows; a limit of one returns the newest record, which is the
        // one just written.
        const vx::Json r = recent_tool_calls(log, 1, false)["calls"][0];
        EXPECT_THAT(keys_of(r), ElementsAre("at", "tool", "ok", "ms", "args", "error"));
        EXPECT_EQ(r["tool"], c.tool);
        EXPECT_EQ(r["args"].get<std::vector<std::string>>(), c.args);
        EXPECT_EQ(r["ok"], !c.error.has_value());
        // A success is written as null and a failure with no text as "", so a reader must test
        // "ok" or null, not emptiness.
        EXPECT_EQ(r["error"], c.error ? vx::Json(*c.error) : vx::Json(nullptr));
        EXPECT_EQ(r["at"], 1000);
        EXPECT_EQ(r["ms"], 7);
    }
}

TEST(McpAudit, CapacityLimitAndFailuresOnly) {
    ToolCallLog log;
    // Makes t0 to t200, one more than the log holds. Odd numbers fail and even ones succeed, so
    // the newest call, t200, is a success.
    for (int i = 0; i < 201; ++i)
        record_tool_call(log, {{"name", fmt::format("t{}", i)}},
                         i % 2 ? ToolOutcome(std::unexpected("bad")) : ToolOutcome(vx::Json(1)), i, 0);
    const vx::Json all = recent_tool_calls(log, 1000, false);
    EXPECT_THAT(keys_of(all), ElementsAre("total", "capacity", "calls"));
    // "total" is the number of records held, not of calls made: 201 were recorded and one was
    // pushed out.
    EXPECT_EQ(all["total"], 200);
    EXPECT_EQ(all["capacity"], 200);
    ASSERT_EQ(all["calls"].size(), 200u);
    EXPECT_EQ(all["calls"].front()["tool"], "t200");  // newest first
    EXPECT_EQ(all["calls"].back()["tool"], "t1");     // the first call is gone
    // A limit of zero gives an empty array, not null and not the full list, and leaves "total"
    // unaffected.
    const vx::Json none = recent_tool_calls(log, 0, false);
    EXPECT_EQ(none["calls"], vx::Json::array());
    EXPECT_EQ(none["total"], 200);
    // The filter comes before the limit. Taking the newest three first would leave t200, t199 and
    // t198, with a single failure among them, instead of three failures starting at t199 and t197.
    const vx::Json failed = recent_tool_calls(log, 3, true);
    ASSERT_EQ(failed["calls"].size(), 3u);
    EXPECT_EQ(failed["calls"][0]["tool"], "t199");
    EXPECT_EQ(failed["calls"][1]["tool"], "t197");
}

TEST(McpJsonRpc, MethodsIdsNotificationsAndParseFailures) {
    vx::testing::TestHome home;
    ToolCallLog log;
    // An empty handler, so a tools/call that gets as far as the dispatcher ends in the "not
    // available" message. The test uses that text as proof of how far a call came.
    const ToolsCallHandler none;
    const ReachProvider roots;
    // The leading false marks a local caller; the remote context further down passes true. Both
    // write to the same log, so the counts and positions read from it cover the calls of either.
    const RpcContext local{false, log, none, roots};
    struct Case {
        std::string body;
        std::optional<std::string> answer;  // nothing: a notification
    };
    const std::string not_available = fmt::format(vx::app::msg::kNotAvailable, "vexlume_list_queue");
    // An object without an id gets no answer, and neither does an array of requests. Ids are
    // copied as raw text, so 1.50E+1 is not turned into 15. With a repeated "id" the last one
    // wins, and an escaped spelling of the key is still recognised. A method that is missing or
    // not a string is reported as unknown with an empty name.
    for (const auto& c : std::vector<Case>{
             {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
             {R"({"id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
             {R"({"id":{"k":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
             {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
             // An id comes back as it was written, whatever its number would read as.
             {R"({"id":18446744073709551616,"method":"ping"})", R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
             {R"({ "id" : 1.50E+1 , "method":"ping"})", R"({"jsonrpc":"2.0","id":1.50E+1,"result":{}})"},
             {R"({"id":-0,"method":"x"})", R"({"jsonrpc":"2.0","id":-0,"error":{"code":-32603,"message":"未知方法: x"}})"},
             {R"({"id":"a\u00e9","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
             {R"({"\u0069d":"a\"}","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\"}","result":{}})"},
             {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
             {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vexlume_list_queue"}})", std::nullopt},
             {R"([{"id":1,"method":"ping"}])", std::nullopt},
             {R"({"id":2,"method":7})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"未知方法: "}})"},
             {R"({"id":2})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"未知方法: "}})"},
             {R"({"id":2,"method":"tools/lis"})",
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"未知方法: tools/lis"}})"},
             {R"({"id":3,"method":"initialize"})",
              R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vexlume","version":"0.1.7"}}})"},
             {R"({"id":4,"method":"tools/call","params":{"name":"vexlume_list_queue"}})",
              fmt::format(R"({{"jsonrpc":"2.0","id":4,"error":{{"code":-32603,"message":"{}"}}}})", not_available)},
         })
        EXPECT_EQ(answer_jsonrpc(c.body, local), c.answer) << c.body;
    // Only the call with an id ran.
    EXPECT_EQ(recent_tool_calls(log, 10, false)["total"], 1);

    // Text after a complete value makes the whole body unparsable, so the third row is answered
    // with a null id and not with the 1 it contains.
    for (std::string body : {"", "{nope", R"({"id":1,"method":"ping"} {"id":2})", "  "}) {
        // value() throws if there is no answer, so this also checks that a body that cannot be
        // parsed is not passed over like a notification.
        const auto a = vx::json::parse(answer_jsonrpc(body, local).value()).value();
        EXPECT_EQ(a["id"], nullptr) << body;
        EXPECT_EQ(a["error"]["code"], -32700) << body;
        EXPECT_THAT(a["error"]["message"].get<std::string>(), StartsWith("parse error: ")) << body;
    }
    const auto list = vx::json::parse(answer_jsonrpc(R"({"id":5,"method":"tools/list"})", local).value()).value();
    EXPECT_THAT(keys_of(list), ElementsAre("jsonrpc", "id", "result"));
    EXPECT_EQ(list["result"]["tools"], tools_list());

    // A remote export outside the output folder is refused before the
    // dispatcher and audited; from loopback it reaches the dispatcher.
    const vx::Json params = {{"name", "vexlume_export_package"}, {"arguments", {{"path", "/tmp/x.vxlflow"}, {"name", "n"}}}};
    const RpcContext remote{true, log, none, roots};
    const auto refused = run_tools_call(params, remote);
    // Stops here on success, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format(msg::kRemoteExport, vx::app::output_dir().string()));
    // The same params from a local caller pass the path rule and fail later, at the empty
    // dispatcher, with a different message.
    EXPECT_EQ(run_tools_call(params, local).error(), fmt::format(vx::app::msg::kNotAvailable, "vexlume_export_package"));
    // Newest first: index 0 is the local call and index 1 the remote refusal.
    const vx::Json audited = recent_tool_calls(log, 2, false)["calls"];
    EXPECT_EQ(audited[1]["error"], refused.error());
    // The refused call is logged with its argument names as well, although it was not dispatched.
    EXPECT_THAT(audited[1]["args"].get<std::vector<std::string>>(), ElementsAre("path", "name"));
}

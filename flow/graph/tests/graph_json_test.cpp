// Graph records read from text and from values, written compact and pretty,
// issues and enumeration spellings, and the template-to-graph copy.
#include "vx/graph/graph_json.h"

#include <gtest/gtest.h>

namespace vx::graph {
namespace {

// A document read from text and from a parsed value must give the same
// outcome; on success the compact form is what we pin.
std::expected<std::string, std::string> round_trip(std::string_view text) {
    // The text reader's result is the one returned; the value reader serves as a cross-check on
    // it.
    auto from_text = deserialize_graph(text);
    auto parsed = vx::json::parse(text);
    // Inputs must be valid JSON even when a refusal is expected, so the failures seen through this
    // helper concern the document's shape and not its syntax.
    EXPECT_TRUE(parsed.has_value()) << text;
    if (parsed) {
        auto from_value = graph_from_value(*parsed);
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (from_text && from_value) {
            EXPECT_EQ(*from_text, *from_value);
        }
    }
    if (!from_text) return std::unexpected(from_text.error());
    // The direct text writer has to match the generic writer run over the value form, byte for
    // byte, so key order and number spelling must agree too.
    EXPECT_EQ(vx::json::write(graph_to_json_value(*from_text)), vx::to_json_text(*from_text));
    return vx::to_json_text(*from_text);
}

// Members are appended straight after the type, so a non-empty argument must begin with a comma.
// No "edges" key is given, which means accepted documents also show that it defaults to an empty
// list.
std::string one_node(std::string_view members) {
    return std::string(R"({"nodes":[{"id":"a","type":"t")") + std::string(members) + "}]}";
}

TEST(GraphJson, ReadsAndWritesBackAcceptedDocuments) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The two unset optionals are written differently: an absent device is left out, while an
    // absent timeout_ms appears as null.
    const std::string bare = R"({"nodes":[{"id":"a","type":"t","params":{},"enabled":true,"retries":0,"timeout_ms":null}],"edges":[]})";
    // A timeout of 0 stays 0 and does not turn into null. The largest 32-bit retries and 64-bit
    // timeout must survive digit for digit, which a detour through double would spoil for the
    // timeout. In params, 7 stays an integer and 1.0 keeps its decimal point. Unknown keys,
    // including an edge's "id", are dropped on writing.
    const Case cases[] = {
        {"{}", R"({"nodes":[],"edges":[]})"},
        {R"({"nodes":[{"id":"a","type":"latent:latent.empty"}]})",
         R"({"nodes":[{"id":"a","type":"latent:latent.empty","params":{},"enabled":true,"retries":0,"timeout_ms":null}],"edges":[]})"},
        {one_node(R"(,"device":null)"), bare},
        {one_node(R"(,"timeout_ms":null)"), bare},
        {one_node(R"(,"timeout_ms":0)"),
         R"({"nodes":[{"id":"a","type":"t","params":{},"enabled":true,"retries":0,"timeout_ms":0}],"edges":[]})"},
        {one_node(R"(,"device":"cloud","retries":4294967295,"timeout_ms":18446744073709551615,"enabled":false)"),
         R"({"nodes":[{"id":"a","type":"t","params":{},"enabled":false,"device":"cloud","retries":4294967295,"timeout_ms":18446744073709551615}],"edges":[]})"},
        {one_node(R"(,"params":{"seed":7,"width":1.0,"cfg":0.8,"name":"猫"},"extra":1)"),
         R"({"nodes":[{"id":"a","type":"t","params":{"seed":7,"width":1.0,"cfg":0.8,"name":"猫"},"enabled":true,"retries":0,"timeout_ms":null}],"edges":[]})"},
        {R"({"edges":[{"id":"e1","from":"a","from_port":"o","to":"b","to_port":"i"}],"version":3})",
         R"({"nodes":[],"edges":[{"from":"a","from_port":"o","to":"b","to_port":"i"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = round_trip(c.in);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.out);
    }
}

TEST(GraphJson, RefusesMalformedDocumentsWhole) {
    struct Case {
        std::string in;
        std::string error_part;  // a fragment the reader's text must hold
    };
    // An empty fragment is found in any text, so those rows check the refusal alone. Retries take
    // only integer spellings within 32 bits: 1.0 is refused although it is whole, and 4294967296
    // is one past the largest value. Likewise 1e3 is no integer for a timeout. Null, which device
    // and timeout_ms accept, is refused for enabled and params.
    const Case cases[] = {
        {one_node(R"(,"enabled":null)"), ""},
        {one_node(R"(,"params":null)"), ""},
        {one_node(R"(,"params":[])"), ""},
        {one_node(R"(,"retries":-1)"), ""},
        {one_node(R"(,"retries":1.5)"), ""},
        {one_node(R"(,"retries":1.0)"), ""},
        {one_node(R"(,"retries":4294967296)"), ""},
        {one_node(R"(,"timeout_ms":1e3)"), ""},
        {one_node(R"(,"device":"GPU")"), "`cpu`, `gpu`, `cloud`"},
        {R"({"nodes":[{"type":"t"}]})", "`id`"},
        {R"({"edges":[{"from":"a","from_port":"o","to":"b"}]})", "`to_port`"},
        {R"("graph")", "struct Graph"},
        {R"({"nodes":[7]})", "struct GraphNode"},
        {R"({"edges":[null]})", "struct Edge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = round_trip(c.in);
        // On an unexpected success the message prints the document that was read, which is valid
        // to dereference only in that case.
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
}

// Calls the text reader directly and not round_trip: a parsed value has already merged repeated
// keys, so the value reader would have nothing to refuse and the two outcomes would differ.
TEST(GraphJson, DuplicateKeyInTextIsRefused) {
    EXPECT_FALSE(deserialize_graph(one_node(R"(,"retries":1,"retries":2)")).has_value());
    EXPECT_FALSE(deserialize_graph(R"({"nodes":[],"nodes":[]})").has_value());
}

TEST(GraphJson, PrettyFormIsTwoSpaceWithoutTrailingBreak) {
    Graph g;
    GraphNode n;
    n.id = "a";
    n.type = "t";
    n.params.insert_or_assign("cfg", vx::Json(4.0));
    // The device is set so that its key appears, between enabled and retries; left unset it would
    // be omitted.
    n.device = NodeDevice::gpu;
    g.nodes.push_back(n);
    EXPECT_EQ(graph_to_json_pretty(g),
              "{\n"
              "  \"nodes\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"type\": \"t\",\n"
              "      \"params\": {\n"
              "        \"cfg\": 4.0\n"
              "      },\n"
              "      \"enabled\": true,\n"
              "      \"device\": \"gpu\",\n"
              "      \"retries\": 0,\n"
              "      \"timeout_ms\": null\n"
              "    }\n"
              "  ],\n"
              "  \"edges\": []\n"
              "}");
    // Comparing the result itself with the graph covers both success and equality, so no separate
    // check is needed. It also shows that 4.0 returns as a floating-point parameter.
    EXPECT_EQ(deserialize_graph(graph_to_json_pretty(g)), g);
}

// An issue without a node has no "node" key at all, unlike a node's timeout_ms, which is written
// as null when unset.
TEST(GraphJson, IssuesOmitAbsentNode) {
    std::vector<GraphIssue> issues = {
        {"图中存在环：工作流必须是 DAG", std::nullopt, IssueLevel::error},
        {"节点 id 重复：a", "a", IssueLevel::warning},
    };
    // Keys come out as level, node, message, although the record is filled as message, node,
    // level.
    EXPECT_EQ(graph_issues_to_json(issues),
              R"([{"level":"error","message":"图中存在环：工作流必须是 DAG"},)"
              R"({"level":"warning","node":"a","message":"节点 id 重复：a"}])");
    // The value form is compared as a parsed object, on the issue that does carry a node.
    EXPECT_EQ(graph_issue_to_json_value(issues[1]),
              vx::Json::parse(R"({"level":"warning","node":"a","message":"节点 id 重复：a"})"));
}

TEST(GraphJson, EnumerationSpellingsAreExactAndCaseSensitive) {
    // Each spelling goes to the enumeration and back, so two names mapped to the same value would
    // fail on at least one of them.
    const char* port_types[] = {"text", "image", "video", "audio", "json", "model", "latent", "conditioning", "any"};
    for (const char* name : port_types) {
        auto t = port_type_from_str(name);
        ASSERT_TRUE(t.has_value()) << name;
        EXPECT_EQ(serialize_port_type(*t), name);
    }
    auto bad = port_type_from_str("Text");
    ASSERT_FALSE(bad.has_value());
    // The error for a wrong spelling has to list every accepted one in backquotes, so a new port
    // type should be added to the list above to be covered.
    for (const char* name : port_types) EXPECT_NE(bad.error().find(std::string("`") + name + "`"), std::string::npos);

    // These enumerations are sampled with one spelling each. The dereference relies on that
    // spelling being accepted.
    EXPECT_EQ(serialize_node_device(*node_device_from_str("cloud")), "cloud");
    EXPECT_EQ(serialize_node_mode(*node_mode_from_str("oneshot")), "oneshot");
    EXPECT_EQ(serialize_node_tier(*node_tier_from_str("advanced")), "advanced");
    EXPECT_EQ(serialize_run_status(*run_status_from_str("cancelled")), "cancelled");
    EXPECT_EQ(serialize_model_readiness(*model_readiness_from_str("partial")), "partial");
    EXPECT_EQ(serialize_issue_level(*issue_level_from_str("warning")), "warning");
    EXPECT_FALSE(node_device_from_str("GPU").has_value());
    EXPECT_FALSE(issue_level_from_str("info").has_value());
}

// The copy keeps ids, types, params and edges but drops x and y, since a graph node has no place
// for them. Enabled, retries and timeout_ms, which the template nodes here do not give, come out
// with their defaults.
TEST(GraphJson, TemplateBecomesGraphWithoutPositions) {
    std::vector<records::TemplateNode> nodes = {
        {.id = "p", .type = "prompt:image.optimize", .x = 10, .y = 20, .params = {{"seed", vx::Json(1)}, {"a", vx::Json("x")}}},
        {.id = "v", .type = "core:preview", .x = 0, .y = 0, .params = {}},
    };
    std::vector<records::TemplateEdge> edges = {{"p", "text", "v", "in"}};
    // "seed" still precedes "a" in the expected text, so the copy must keep the order of the
    // parameters as well as their values.
    EXPECT_EQ(vx::to_json_text(graph_from_template(nodes, edges)),
              R"({"nodes":[{"id":"p","type":"prompt:image.optimize","params":{"seed":1,"a":"x"},"enabled":true,"retries":0,"timeout_ms":null},)"
              R"({"id":"v","type":"core:preview","params":{},"enabled":true,"retries":0,"timeout_ms":null}],)"
              R"("edges":[{"from":"p","from_port":"text","to":"v","to_port":"in"}]})");
}

}  // namespace
}  // namespace vx::graph

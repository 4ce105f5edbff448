// The built-in list as a whole: fresh equal lists on every call, the key
// orders of every record, the lookup by id, the prompt helper, the
// conversion to a graph, and the conventions every template keeps.
#include "vx/templates/builtin_templates.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace vx::templates {
namespace {

using records::FlowTemplate;

TEST(TemplatesList, EveryCallBuildsANewEqualList) {
    auto a = builtin_flow_templates();
    auto b = builtin_flow_templates();
    // The test indexes the first two templates below, so a shorter list has to stop it here.
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a, b);
    // Taken before `a` is changed, so that the later checks compare `b` with its state from before
    // and not with itself.
    const size_t count = b.size(), nodes = b[1].nodes.size();
    const vx::Json first = vx::to_json_value(b[0].nodes[0].params);
    // Three kinds of change, to a param, to a node list and to the list itself, each of which
    // would show in `b` if the two shared any storage.
    a[0].nodes[0].params["seed"] = "changed";
    a[1].nodes.clear();
    a.pop_back();
    EXPECT_EQ(b.size(), count);
    EXPECT_EQ(vx::to_json_value(b[0].nodes[0].params), first);
    EXPECT_EQ(b[1].nodes.size(), nodes);
    // A further call must also be untouched by the changes to `a`, which rules out a cached list
    // handed out by reference.
    EXPECT_EQ(builtin_flow_templates(), b);
}

TEST(TemplatesList, KeyOrdersOfEveryRecord) {
    // Collects the keys in stored order; comparing them as vectors makes a swapped pair fail just
    // as a missing key does.
    auto keys = [](const vx::Json& obj) {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    };
    const std::vector<std::string> tkeys = {"id", "name", "description", "category",
                                            "required_models", "required_plugins", "nodes", "edges"};
    const std::vector<std::string> nkeys = {"id", "type", "x", "y", "params"};
    const std::vector<std::string> ekeys = {"from", "from_port", "to", "to_port"};
    vx::Json list = vx::to_json_value(builtin_flow_templates());
    for (const auto& t : list) {
        EXPECT_EQ(keys(t), tkeys);
        // Both lists are empty in every built-in template and must still be written as [] rather
        // than left out.
        EXPECT_EQ(t["required_models"], vx::Json::array());
        EXPECT_EQ(t["required_plugins"], vx::Json::array());
        for (const auto& n : t["nodes"]) {
            EXPECT_EQ(keys(n), nkeys);
            EXPECT_TRUE(n["params"].is_object());
            // Positions must be floats even when whole: 40.0 passes, 40 does not.
            EXPECT_TRUE(n["x"].is_number_float() && n["y"].is_number_float());
        }
        for (const auto& e : t["edges"]) EXPECT_EQ(keys(e), ekeys);
    }
}

TEST(TemplatesList, LookupIsByExactId) {
    auto list = builtin_flow_templates();
    // Compares addresses, not contents. As the lookup returns the first match, a repeated id would
    // give the earlier template and fail here.
    for (const FlowTemplate& t : list) EXPECT_EQ(find_template(list, t.id), &t) << t.id;
    // Near misses: other letter case, a trailing space, the empty id, and a known id with one
    // character added.
    for (const char* id : {"T2I", "Ltx2-Chain", "LIPSYNC", "t2i ", "", "t2i-"})
        EXPECT_FALSE(find_template(list, id)) << id;
}

// The empty negative must keep its key, with an empty string as its value.
TEST(TemplatesList, PromptParamsKeepThreeKeysInOrder) {
    EXPECT_EQ(vx::to_json_text(template_prompt_params("a", "")),
              R"({"prompt":"a","negative":"","model":"flux"})");
}

TEST(TemplatesList, TemplateToGraphCopiesNodesAndEdges) {
    auto list = builtin_flow_templates();
    // A full copy, so that the comparison after the conversion can show the source was not
    // changed.
    const FlowTemplate before = list[0];
    auto g = template_to_graph(list[0]);
    EXPECT_EQ(list[0], before);
    // The sizes are asserted because the loops below index both lists with one counter.
    ASSERT_EQ(g.nodes.size(), before.nodes.size());
    ASSERT_EQ(g.edges.size(), before.edges.size());
    for (size_t i = 0; i < g.nodes.size(); ++i) {
        EXPECT_EQ(g.nodes[i].id, before.nodes[i].id);
        EXPECT_EQ(g.nodes[i].type, before.nodes[i].type);
        EXPECT_EQ(g.nodes[i].params, before.nodes[i].params);
        EXPECT_TRUE(g.nodes[i].enabled);
        EXPECT_EQ(g.nodes[i].retries, 0u);
        EXPECT_FALSE(g.nodes[i].device);
        EXPECT_FALSE(g.nodes[i].timeout_ms);
    }
    for (size_t i = 0; i < g.edges.size(); ++i) {
        const auto& e = before.edges[i];
        EXPECT_EQ(g.edges[i], (records::Edge{e.from, e.from_port, e.to, e.to_port}));
    }
    // The template node has x and y; the written graph node must not have those keys at all, not
    // even as null.
    vx::Json node = vx::to_json_value(g.nodes[0]);
    EXPECT_FALSE(node.contains("x"));
    EXPECT_FALSE(node.contains("y"));
}

// What every template keeps: id forms, distinct node ids, edges between its
// own nodes, loaders without params, and a preview fed through "value".
TEST(TemplatesList, ConventionsOfEveryTemplate) {
    // regex_match has to cover the whole id. "ltx2-chain" passes; "-a", "a--b" and "A" fail.
    const std::regex template_id("[a-z0-9]+(-[a-z0-9]+)*");
    // The same form with underscores: "c_face" passes, "c-face" does not.
    const std::regex node_id("[a-z0-9]+(_[a-z0-9]+)*");
    std::set<std::string> ids;
    for (const auto& t : builtin_flow_templates()) {
        SCOPED_TRACE(t.id);
        EXPECT_TRUE(std::regex_match(t.id, template_id));
        // insert reports false for an id already in the set, so this line finds duplicates across
        // the whole list; the one for nodes starts afresh with each template.
        EXPECT_TRUE(ids.insert(t.id).second);
        std::set<std::string> nodes;
        for (const auto& n : t.nodes) {
            EXPECT_TRUE(std::regex_match(n.id, node_id)) << n.id;
            EXPECT_TRUE(nodes.insert(n.id).second) << n.id;
            if (n.type == "core:image" || n.type == "core:video" || n.type == "core:audio") {
                EXPECT_TRUE(n.params.empty()) << n.id;
            }
        }
        // One edge into the "value" port of a preview node is enough; other previews in the same
        // template are not checked.
        bool preview = false;
        for (const auto& e : t.edges) {
            EXPECT_TRUE(nodes.contains(e.from)) << e.from;
            EXPECT_TRUE(nodes.contains(e.to)) << e.to;
            // An edge names its target by id only, so the node's type has to be looked up among
            // the template's nodes.
            for (const auto& n : t.nodes)
                if (n.id == e.to && n.type == "core:preview" && e.to_port == "value") preview = true;
        }
        EXPECT_TRUE(preview);
    }
}

// Seeds are unsigned integers; the face-lock sampler always has its four
// params in order, the guidance written as a float.
TEST(TemplatesList, SeedsAndFaceLockSampler) {
    for (const auto& t : builtin_flow_templates()) {
        for (const auto& n : t.nodes) {
            SCOPED_TRACE(t.id + "/" + n.id);
            // A node without a seed passes. One that has it must hold an unsigned integer, so -1,
            // 4.0 and "4" would all fail.
            if (const vx::Json* seed = n.params.get("seed")) { EXPECT_TRUE(seed->is_number_unsigned()); }
            if (n.type != "pulid:pulid.sample") continue;
            std::vector<std::string> keys;
            for (const auto& [k, v] : n.params) keys.push_back(k);
            // A vector comparison, so an extra param, a missing one or another order fails.
            EXPECT_EQ(keys, (std::vector<std::string>{"steps", "guidance", "id_weight", "seed"}));
            EXPECT_TRUE(n.params.get("guidance")->is_number_float());
        }
    }
}

}  // namespace
}  // namespace vx::templates

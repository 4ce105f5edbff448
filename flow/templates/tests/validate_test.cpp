// Every built-in template, as the graph an agent's run submits, against the
// built-in catalogue: no error-level finding, and exactly the warnings that
// the wiring implies (one for each latent or conditioning handed between the
// cond, latent, pulid and redux workers; the character sheet's unwired
// outfit branch). This is what catches a misspelt type or port.
#include "vx/catalog/builtin_node_types.h"
#include "vx/graph/graph_messages.h"
#include "vx/graph/validate.h"
#include "vx/templates/builtin_templates.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vx::templates {
namespace {

using graph::IssueLevel;

// The nodes a run prunes: the character sheet's unwired outfit branch.
const std::map<std::string, std::set<std::string>> kLeadsNowhere = {
    {"character-sheet", {"ref_outfit", "redux_outfit"}},
};

std::string worker_of(const records::FlowTemplate& t, const std::string& node) {
    for (const auto& n : t.nodes)
        if (n.id == node) return n.type.substr(0, n.type.find(':'));
    return {};
}

TEST(TemplatesValidate, EveryTemplatePassesWithOnlyItsKnownWarnings) {
    auto types = catalog::builtin_node_types();
    graph::NodeTypeList source(types);
    const std::set<std::string> tensor_workers = {"cond", "latent", "pulid", "redux"};
    auto list = builtin_flow_templates();
    ASSERT_FALSE(list.empty());
    for (const auto& t : list) {
        SCOPED_TRACE(t.id);
        // One warning for each edge between two of the tensor workers.
        size_t handovers = 0;
        for (const auto& e : t.edges) {
            std::string a = worker_of(t, e.from), b = worker_of(t, e.to);
            if (a != b && tensor_workers.contains(a) && tensor_workers.contains(b)) ++handovers;
        }

        size_t across = 0;
        std::set<std::string> nowhere;
        for (const auto& issue : graph::validate_graph(template_to_graph(t), source)) {
            ASSERT_EQ(issue.level, IssueLevel::warning) << issue.node.value_or("") << ": " << issue.message;
            if (issue.message == graph::msg::kNodeLeadsNowhere) {
                ASSERT_TRUE(issue.node);
                nowhere.insert(*issue.node);
            } else {
                EXPECT_NE(issue.message.find("跨 worker 传递"), std::string::npos) << issue.message;
                EXPECT_FALSE(issue.node);
                ++across;
            }
        }
        EXPECT_EQ(across, handovers);
        const auto pruned = kLeadsNowhere.find(t.id);
        EXPECT_EQ(nowhere, pruned == kLeadsNowhere.end() ? std::set<std::string>() : pruned->second);
    }
}

// A token stage's text comes only from its param: blank or gone, the required
// input is reported for that node.
TEST(TemplatesValidate, TextParamStandsForTheRequiredInput) {
    auto types = catalog::builtin_node_types();
    graph::NodeTypeList source(types);
    auto list = builtin_flow_templates();
    for (vx::Json blank : {vx::Json("  \n"), vx::Json(nullptr)}) {
        auto g = template_to_graph(*find_template(list, "tts-cv"));
        ASSERT_EQ(g.nodes[2].id, "tokens");
        g.nodes[2].params["text"] = blank;
        auto issues = graph::validate_graph(g, source);
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(issues[0].level, IssueLevel::error);
        EXPECT_EQ(issues[0].node, "tokens");
        EXPECT_NE(issues[0].message.find("既没连线也没填参数"), std::string::npos);
    }
    auto g = template_to_graph(*find_template(list, "tts-cv"));
    g.nodes[2].params.erase("text");
    EXPECT_EQ(graph::validate_graph(g, source).size(), 1u);
}

}  // namespace
}  // namespace vx::templates

// Every template as the data file writes it: the records the list is built
// from, written back, are the file's own text template by template (key
// order and number kinds count: 4.0 is not 4), but for the character sheet's
// text encoders, which the builder fills from the prompt pieces. Then the
// wiring every template keeps: an input is fed at most once.
#include "vx/templates/builtin_templates.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vx::templates {
namespace {

using records::FlowTemplate;

const std::set<std::string> kSheetEncoders = {"c_face", "c_front", "c_quarter", "c_side", "c_back"};

TEST(TemplatesContents, EveryTemplateAsTheDataFileWritesIt) {
    auto list = builtin_flow_templates();
    auto data = vx::json::parse(builtin_templates_data());
    ASSERT_TRUE(data && data->is_array());
    ASSERT_EQ(list.size(), data->size());
    for (size_t i = 0; i < list.size(); ++i) {
        const FlowTemplate& t = list[i];
        vx::Json written = (*data)[i];
        SCOPED_TRACE(t.id);
        if (t.id == "character-sheet") {
            // The file leaves the five encoders empty; the list has their three
            // keys in order, every text given.
            size_t filled = 0;
            for (size_t n = 0; n < t.nodes.size(); ++n) {
                const auto& node = t.nodes[n];
                if (!kSheetEncoders.contains(node.id)) continue;
                ++filled;
                EXPECT_EQ(written["nodes"][n]["params"], vx::Json::object()) << node.id;
                const std::string prompt = node.params.get("prompt")->get<std::string>();
                const std::string negative = node.params.get("negative")->get<std::string>();
                EXPECT_EQ(node.params, template_prompt_params(prompt, negative)) << node.id;
                EXPECT_FALSE(prompt.empty() || negative.empty()) << node.id;
                EXPECT_FALSE(prompt.starts_with(", ") || prompt.ends_with(", ")) << node.id;
                written["nodes"][n]["params"] = vx::to_json_value(node.params);
            }
            EXPECT_EQ(filled, kSheetEncoders.size());
        }
        EXPECT_EQ(vx::to_json_text(t), vx::json::write(written));
    }
}

TEST(TemplatesContents, AnInputIsFedAtMostOnce) {
    for (const auto& t : builtin_flow_templates()) {
        SCOPED_TRACE(t.id);
        std::map<std::string, size_t> in;
        for (const auto& e : t.edges) ++in[e.to + "." + e.to_port];
        for (const auto& [port, n] : in) EXPECT_EQ(n, 1u) << port;
    }
}

}  // namespace
}  // namespace vx::templates

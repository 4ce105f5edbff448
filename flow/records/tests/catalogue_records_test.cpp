// Catalogue and template rows: the 17-key node-type row and the agent row's
// two extra keys, reading a port declaration, and the template's text and
// value forms (which differ only in 32-bit position digits).
#include "vx/records/catalogue_records.h"

#include "records_test_util.h"

#include <gtest/gtest.h>

namespace vx::records {
namespace {

// Checks how catalogue rows, port declarations and flow templates are written and read, comparing
// whole strings so that key order counts too. sample_type builds the node type that the row test
// writes as text, as a value and as the agent's row. The port test matches reading outcomes and
// failure messages. The template test fills a record in code and compares its two written forms.
NodeType sample_type() {
    NodeType t;
    t.key = "image:image.generate";
    t.worker = "image";
    t.capability = "image.generate";
    t.title = "文生图";
    t.category = "图像";
    t.tier = NodeTier::advanced;
    t.device = NodeDevice::gpu;
    t.devices = {NodeDevice::gpu, NodeDevice::cpu};
    t.mode = NodeMode::oneshot;
    t.outputs.push_back({"image", "图像", PortType::image, false});
    t.params = testing::parse_or_die(R"({"type":"object","properties":{"steps":{"type":"integer"}}})");
    t.cacheable = true;
    t.requires_models = {"flux-dev", "t5"};
    return t;
}

TEST(CatalogueRecords, NodeTypeRows) {
    NodeType t = sample_type();
    // sample_type leaves description, inputs, is_output and expandable unset, yet their keys are
    // expected with an empty string, an empty list and false: a default value does not drop its
    // key.
    std::string row =
        R"({"key":"image:image.generate","worker":"image","capability":"image.generate","title":"文生图",)"
        R"("category":"图像","tier":"advanced","description":"","device":"gpu","devices":["gpu","cpu"],)"
        R"("mode":"oneshot","inputs":[],"outputs":[{"name":"image","label":"图像","type":"image","required":false}],)"
        R"("params":{"type":"object","properties":{"steps":{"type":"integer"}}},"cacheable":true,"is_output":false,)"
        R"("requires":["flux-dev","t5"],"expandable":false})";
    EXPECT_EQ(vx::to_json_text(t), row);
    EXPECT_EQ(vx::json::write(vx::to_json_value(t)), row);

    vx::Json agent = node_type_agent_row(t, {"t5"});
    std::vector<std::string> keys;
    for (const auto& [k, v] : agent.items()) keys.push_back(k);
    // The agent's keys come after the 17 plain ones, so the last plain key is at index 16.
    // Asserting the size first keeps the indexing below in range.
    ASSERT_EQ(keys.size(), 19u);
    EXPECT_EQ(keys[16], "expandable");
    EXPECT_EQ(keys[17], "ready");
    EXPECT_EQ(keys[18], "missing_models");
    EXPECT_EQ(agent["ready"], false);
    EXPECT_EQ(vx::json::write(agent["missing_models"]), R"(["t5"])");
    // Readiness follows the list passed in, not requires_models: t still names two models here.
    EXPECT_EQ(node_type_agent_row(t, {})["ready"], true);
}

TEST(CatalogueRecords, PortReading) {
    // In the array form three elements are enough because required has a default; two leave out
    // the type and fail. An explicit null does not stand for that default.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {R"({"name":"image","label":"Image","type":"image"})", "ok"},
        {R"({"name":"p","label":"P","type":"conditioning","required":true,"hint":"x"})", "ok"},
        {R"(["p","P","any"])", "ok"},
        {R"(["p","P"])", "invalid length 2, expected struct Port with 4 elements"},
        {R"({"name":"image","label":"Image","type":"Image"})",
         "unknown variant `Image`, expected one of `text`, `image`, `video`, `audio`, `json`, `model`, "
         "`latent`, `conditioning`, `any`"},
        {R"({"name":"image","label":"Image"})", "missing field `type`"},
        {R"({"label":"Image","type":"image"})", "missing field `name`"},
        {R"({"name":"image","label":"Image","type":"image","required":null})", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        std::string got = testing::text_outcome<Port>(c.text);
        // The string_view makes this compare characters; two plain pointers would compare
        // addresses.
        if (std::string_view(c.want) == "ok") EXPECT_EQ(got, "ok") << c.text;
        else EXPECT_TRUE(testing::text_failure_is(got, c.want)) << c.text << "\n got: " << got;
    }
    auto port = vx::from_json_text<Port>(R"({"name": "image", "label": "Image", "type": "image"})");
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->required);
    EXPECT_EQ(vx::to_json_text(*port), R"({"name":"image","label":"Image","type":"image","required":false})");
}

TEST(CatalogueRecords, TemplatesWrittenWhole) {
    FlowTemplate t;
    t.id = "t2i";
    t.name = "文生图";
    t.description = "d";
    t.category = "图像";
    t.required_models = {"flux-dev"};
    // 0.1 has no exact 32-bit form, while -40, 300 and 0 do, so this x is the one number the two
    // written forms show differently.
    t.nodes.push_back({"a", "core:text", 0.1f, -40.0f, {}});
    t.nodes.push_back({"b", "image:image.generate", 300, 0, {{"steps", vx::Json(20)}, {"prompt", vx::Json("")}}});
    t.edges.push_back({"a", "text", "b", "prompt"});
    std::string text = vx::to_json_text(std::vector<FlowTemplate>{t});
    EXPECT_EQ(text,
              R"([{"id":"t2i","name":"文生图","description":"d","category":"图像","required_models":["flux-dev"],)"
              R"("required_plugins":[],"nodes":[{"id":"a","type":"core:text","x":0.1,"y":-40.0,"params":{}},)"
              R"({"id":"b","type":"image:image.generate","x":300.0,"y":0.0,"params":{"steps":20,"prompt":""}}],)"
              R"("edges":[{"from":"a","from_port":"text","to":"b","to_port":"prompt"}]}])");
    std::string value = vx::json::write(vx::to_json_value(std::vector<FlowTemplate>{t}));
    std::string widened = text;
    // Replaces the 8 characters from the quoted key through the comma after 0.1. The value form
    // holds the float widened to 64 bits, which takes more digits to write.
    widened.replace(widened.find("\"x\":0.1,"), 8, "\"x\":0.10000000149011612,");
    EXPECT_EQ(value, widened);
}

}  // namespace
}  // namespace vx::records

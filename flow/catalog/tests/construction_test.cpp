// The node-type constructor defaults and the builder steps, and the legacy
// key table.
#include "vx/catalog/legacy_aliases.h"
#include "vx/catalog/node_type_builder.h"
#include "vx/json.h"
#include "vx/record.h"

#include <gtest/gtest.h>

namespace vx::catalog {
namespace {

using records::NodeTier;
using records::Port;
using records::PortType;

// Compares the whole object as text, so the member order and the defaults are pinned together with
// the five given texts. The category here is not the advanced one, so the tier comes out basic,
// and the device is gpu although cpu is also listed.
TEST(NodeTypeNew, GivesTheCatalogueDefaults) {
    auto t = node_type_new("tts:tts.synthesize", "tts", "tts.synthesize", "语音合成", "音频");
    EXPECT_EQ(vx::to_json_text(t),
              R"({"key":"tts:tts.synthesize","worker":"tts","capability":"tts.synthesize","title":"语音合成",)"
              R"("category":"音频","tier":"basic","description":"","device":"gpu","devices":["cpu","gpu"],)"
              R"("mode":"session","inputs":[],"outputs":[],"params":{"type":"object","properties":{}},)"
              R"("cacheable":true,"is_output":false,"requires":[],"expandable":false})");
}

// The tier is derived from the category by exact comparison. "进阶算子" gives advanced, while the same
// text with a trailing space, its prefix "进阶" and the empty text give basic.
TEST(NodeTypeNew, TierIsAdvancedOnlyForTheExactCategory) {
    struct Case {
        std::string_view category;
        NodeTier tier;
    };
    const Case cases[] = {
        {"进阶算子", NodeTier::advanced}, {"进阶算子 ", NodeTier::basic}, {"进阶", NodeTier::basic},
        {"", NodeTier::basic},           {"文本", NodeTier::basic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        EXPECT_EQ(node_type_new("a:b", "a", "b", "t", c.category).tier, c.tier);
    }
}

TEST(NodeTypeNew, TakesEmptyTextsUnchecked) {
    // The key is stored as passed, not joined from worker and capability: joining two empty texts
    // would give ":" here instead of "".
    auto t = node_type_new("", "", "", "", "");
    EXPECT_EQ(t.key, "");
    EXPECT_EQ(t.worker, "");
    EXPECT_EQ(t.title, "");
    EXPECT_EQ(t.category, "");
    EXPECT_EQ(t.tier, NodeTier::basic);
}

TEST(BuilderSteps, RequiresReplaceTheListAndPortsReplaceBothLists) {
    auto t = node_type_requires_1(node_type_new("a:b", "a", "b", "t", "c"), {"old"});
    // t is moved into the step, so the result has to be assigned back before t is read again. The
    // list is now x, y, and "old" is gone.
    t = node_type_requires_2(std::move(t), {"x", "y"});
    EXPECT_EQ(t.requires_models, (std::vector<std::string>{"x", "y"}));
    t = node_type_requires_4(std::move(t), {"1", "2", "3", "4"});
    EXPECT_EQ(t.requires_models, (std::vector<std::string>{"1", "2", "3", "4"}));

    t = node_type_with_ports(std::move(t), {Port{"in", "入", PortType::text, true}},
                             {Port{"out", "出", PortType::image, false}});
    ASSERT_EQ(t.inputs.size(), 1u);
    EXPECT_EQ(t.outputs[0].type, PortType::image);
    // Empty lists are real values for this step: they clear the ports set above instead of leaving
    // them.
    t = node_type_with_ports(std::move(t), {}, {});
    EXPECT_TRUE(t.inputs.empty());
    EXPECT_TRUE(t.outputs.empty());
    EXPECT_EQ(t.requires_models.size(), 4u);  // untouched by the port step
}

TEST(LegacyAlias, MapsTheOldKeysExactly) {
    struct Case {
        std::string_view key;
        std::optional<LegacyAlias> want;
    };
    // nullopt means the key is not a legacy one. Matching neither folds case nor trims. Where old
    // keys of different workers lead to one new key, the second member keeps the old worker's
    // name: "indextts:tts.synthesize" gives "tts:tts.synthesize" with "indextts".
    const Case cases[] = {
        {"flux:latent.sample", LegacyAlias{"latent:latent.sample", std::nullopt}},
        {"flux:image.upscale", LegacyAlias{"image:image.upscale", std::nullopt}},
        {"flux:pulid.id_encode", LegacyAlias{"pulid:pulid.id_encode", std::nullopt}},
        {"cosyvoice3:tts.synthesize", LegacyAlias{"tts:tts.synthesize", "cosyvoice3"}},
        {"indextts:tts.synthesize", LegacyAlias{"tts:tts.synthesize", "indextts"}},
        {"musetalk:video.lipsync", LegacyAlias{"lipsync:video.lipsync", "musetalk"}},
        {"latentsync:video.lipsync_unet", LegacyAlias{"lipsync:video.lipsync", "latentsync"}},
        {"latentsync:video.lipsync", std::nullopt},
        {"Flux:latent.sample", std::nullopt},
        {" flux:latent.sample", std::nullopt},
        {"latent:latent.sample", std::nullopt},  // a current key: applying twice changes nothing
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(legacy_node_type_alias(c.key), c.want);
    }
}

}  // namespace
}  // namespace vx::catalog

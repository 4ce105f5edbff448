// The model families that a node's "model" parameter selects and the model
// ids a node needs because of them.
#include "vx/models/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::models {
namespace {

using Ids = std::optional<std::vector<std::string>>;
using Family = std::optional<std::string_view>;

TEST(ModelFamilies, FamilyAndRequirementsByKeyAndParams) {
    const vx::Json none = vx::Json::object();
    // Takes any JSON value, not just text, so rows can also give a number or null as the model.
    auto model = [](vx::Json v) { return vx::Json{{"model", std::move(v)}}; };
    struct Case {
        const char* key;
        vx::Json params;
        // `image` is the answer for image nodes only, while `family` also covers the speech and
        // lip-sync nodes. `requires_ids` holds the model ids, which can differ from the family:
        // "indextts" needs "indextts25".
        Family image;
        Family family;
        Ids requires_ids;
    };
    // No value at all, meaning the params settle no ids. It is not equal to an empty list, so the
    // two must not be exchanged.
    const Ids catalogue = std::nullopt;
    // Values match exactly: "SD15", "sd15 " and the number 15 all fall back to "flux", as a
    // missing parameter does. The key decides first whether the parameter counts: "latent.inpaint"
    // stays "flux" even with "sd15". The flux fallback settles no ids, while the speech and
    // lip-sync fallbacks name the id of their default model. A key outside these groups has no
    // family whatever its params say.
    const Case cases[] = {
        {"latent:latent.sample", model("sd15"), "sd15", "sd15", Ids{{"sd15"}}},
        {"latent:latent.sample", model("SD15"), "flux", "flux", catalogue},
        {"latent:latent.sample", model(15), "flux", "flux", catalogue},
        {"latent:latent.sample", model("flux"), "flux", "flux", catalogue},
        {"latent:latent.sample", none, "flux", "flux", catalogue},
        {"latent:latent.empty", model("sd15"), "sd15", "sd15", Ids{{"sd15"}}},
        {"latent:latent.encode", model("sd15"), "sd15", "sd15", Ids{{"sd15"}}},
        {"latent:latent.decode", model("sd15 "), "flux", "flux", catalogue},
        {"cond:cond.text_encode", model("sd15"), "sd15", "sd15", Ids{{"sd15"}}},
        {"pulid:pulid.sample", model("sd15"), "flux", "flux", catalogue},
        {"pulid:pulid.id_encode", none, "flux", "flux", catalogue},
        {"latent:kontext.sample", model("sd15"), "flux", "flux", catalogue},
        {"latent:latent.inpaint", model("sd15"), "flux", "flux", catalogue},
        {"image:image.cell", none, "flux", "flux", catalogue},
        {"image:image.sheet", none, "flux", "flux", catalogue},
        {"image:image.upscale", model("sd15"), "flux", "flux", catalogue},
        {"redux:redux.encode", none, "flux", "flux", catalogue},
        {"flux:image.local_edit", model("sd15"), std::nullopt, std::nullopt, catalogue},
        {"prompt:text.optimize", model("sd15"), std::nullopt, std::nullopt, catalogue},
        {"musetalk:lip.denoise", model("musetalk"), std::nullopt, std::nullopt, catalogue},
        {"flux:latent.sample", model("sd15"), std::nullopt, std::nullopt, catalogue},  // legacy key
        {"tts:tts.synthesize", none, std::nullopt, "cosyvoice3", Ids{{"cosyvoice3"}}},
        {"tts:tts.synthesize", model("indextts"), std::nullopt, "indextts", Ids{{"indextts25"}}},
        {"tts:tts.synthesize", model("IndexTTS"), std::nullopt, "cosyvoice3", Ids{{"cosyvoice3"}}},
        {"tts:tts.synthesize", model("indextts25"), std::nullopt, "cosyvoice3", Ids{{"cosyvoice3"}}},
        {"cosyvoice3:tts.synthesize", model("indextts"), std::nullopt, std::nullopt, catalogue},
        {"lipsync:video.lipsync", model("latentsync"), std::nullopt, "latentsync", Ids{{"latentsync"}}},
        {"lipsync:video.lipsync", model(1), std::nullopt, "musetalk", Ids{{"musetalk"}}},
        {"lipsync:video.lipsync", model(nullptr), std::nullopt, "musetalk", Ids{{"musetalk"}}},
        {"lipsync:video.lipsync", model("LatentSync"), std::nullopt, "musetalk", Ids{{"musetalk"}}},
    };
    for (const auto& c : cases) {
        // Names the key and the params in a failure, since many rows share a key and differ only
        // in the model value.
        SCOPED_TRACE(::testing::Message() << c.key << " " << c.params.dump());
        EXPECT_EQ(image_model_family(c.key, c.params), c.image);
        EXPECT_EQ(node_model_family(c.key, c.params), c.family);
        EXPECT_EQ(node_requires_for_params(c.key, c.params), c.requires_ids);
        // A graph node's params map answers the same.
        NodeParams map;
        // Copies the same params into the other container type. Both overloads have to agree, or a
        // node would get different requirements depending on how its params are held.
        for (auto& [k, v] : c.params.items()) map.insert_or_assign(k, v);
        EXPECT_EQ(node_requires_for_params(c.key, map), c.requires_ids);
        EXPECT_EQ(node_model_family(c.key, map), c.family);
    }
}

// Lists the ids a node type can need over its possible models, without looking at params. The
// order is compared too: the id of the default model comes first, "cosyvoice3" and "musetalk".
TEST(ModelFamilies, RequirementOptions) {
    EXPECT_EQ(family_requirement_options("tts:tts.synthesize"), Ids({"cosyvoice3", "indextts25"}));
    EXPECT_EQ(family_requirement_options("lipsync:video.lipsync"), Ids({"musetalk", "latentsync"}));
    // "latent.sample" can need "sd15" through its params and still offers no options here, so a
    // caller cannot take no value to mean that params have no effect.
    EXPECT_EQ(family_requirement_options("latent:latent.sample"), std::nullopt);
    EXPECT_EQ(family_requirement_options("prompt:text.optimize"), std::nullopt);
}

}  // namespace
}  // namespace vx::models

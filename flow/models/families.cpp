// The family tables of the image, speech and lip-sync node types and the
// per-node model requirements derived from them. Only the "model" member of
// the params is read, and only when it is a string.
#include "vx/models/families.h"

#include <algorithm>
#include <array>
#include <span>

namespace vx::models {

namespace {

// These keys give "flux" whatever the "model" parameter says. The array size must match the list:
// a larger number would add empty entries, and an empty key would then match.
constexpr std::array<std::string_view, 8> kAlwaysFlux = {
    "image:image.cell",      "image:image.sheet",   "image:image.upscale",   "pulid:pulid.sample",
    "pulid:pulid.id_encode", "redux:redux.encode",  "latent:latent.inpaint", "latent:kontext.sample"};

// Node types where "model" decides, with "flux" unless it is exactly "sd15".
constexpr std::array<std::string_view, 5> kFluxOrSd15 = {
    "latent:latent.empty", "latent:latent.encode", "latent:latent.sample", "latent:latent.decode",
    "cond:cond.text_encode"};

constexpr std::string_view kTts = "tts:tts.synthesize";
constexpr std::string_view kLipsync = "lipsync:video.lipsync";

bool one_of(std::string_view key, std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The view points into the params and lasts only as long as they do. The family functions compare
// against it but return their own literals, so their results do not depend on the params staying
// alive.
std::optional<std::string_view> model_member(const NodeParams& params) {
    const vx::Json* v = params.get("model");
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> model_member(const vx::Json& params) {
    // A value that is not an object has no members to look up, so it is treated like params
    // without a model.
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("model");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::string_view> image_family(std::string_view key, std::optional<std::string_view> model) {
    if (one_of(key, kAlwaysFlux)) return "flux";
    // An absent model never equals "sd15", so it ends up as "flux" without a test of its own.
    if (one_of(key, kFluxOrSd15)) return model == "sd15" ? "sd15" : "flux";
    return std::nullopt;
}

std::optional<std::string_view> node_family(std::string_view key, std::optional<std::string_view> model) {
    // Image types come first, and selectable_model_families returns nothing for them, so they must
    // be settled here.
    if (auto f = image_family(key, model)) return f;
    auto choices = selectable_model_families(key);
    if (choices.empty()) return std::nullopt;
    for (auto c : choices)
        if (model == c) return c;
    // A missing or unknown model falls back to the first choice. For the speech key "indextts" is
    // found in the loop, while "IndexTTS" gives "cosyvoice3".
    return choices.front();
}

// Turns the family into model ids. An empty result does not mean that nothing is needed; it leaves
// the decision to the node type's own requirements.
std::optional<std::vector<std::string>> requires_for(std::string_view key,
                                                     std::optional<std::string_view> model) {
    if (auto image = image_family(key, model)) {
        if (*image == "sd15") return std::vector<std::string>{"sd15"};
        return std::nullopt;  // the catalogue's FLUX models apply
    }
    auto family = node_family(key, model);
    if (!family) return std::nullopt;
    // The id can differ from the family name: "indextts" needs "indextts25". Any other speech
    // family maps to "cosyvoice3", so a third one would need its own branch here.
    if (key == kTts) return std::vector<std::string>{*family == "indextts" ? "indextts25" : "cosyvoice3"};
    return std::vector<std::string>{std::string(*family)};
}

}  // namespace

// The order matters, because node_family takes the first entry as the default.
std::vector<std::string_view> selectable_model_families(std::string_view key) {
    if (key == kTts) return {"cosyvoice3", "indextts"};
    if (key == kLipsync) return {"musetalk", "latentsync"};
    return {};
}

std::optional<std::string_view> image_model_family(std::string_view key, const NodeParams& params) {
    return image_family(key, model_member(params));
}
std::optional<std::string_view> image_model_family(std::string_view key, const vx::Json& params) {
    return image_family(key, model_member(params));
}

std::optional<std::string_view> node_model_family(std::string_view key, const NodeParams& params) {
    return node_family(key, model_member(params));
}
std::optional<std::string_view> node_model_family(std::string_view key, const vx::Json& params) {
    return node_family(key, model_member(params));
}

std::optional<std::vector<std::string>> node_requires_for_params(std::string_view key,
                                                                 const NodeParams& params) {
    return requires_for(key, model_member(params));
}
std::optional<std::vector<std::string>> node_requires_for_params(std::string_view key,
                                                                 const vx::Json& params) {
    return requires_for(key, model_member(params));
}

// Asks node_requires_for_params once per family with made-up params, so the mapping to ids stays
// in requires_for alone. The speech key gives "cosyvoice3" and "indextts25". Image types have no
// selectable families here and give nothing.
std::optional<std::vector<std::string>> family_requirement_options(std::string_view key) {
    auto families = selectable_model_families(key);
    if (families.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (auto family : families) {
        NodeParams params{{"model", vx::Json(std::string(family))}};
        auto ids = node_requires_for_params(key, params);
        if (!ids) return std::nullopt;
        // Families that share an id add it once, at its first place.
        for (auto& id : *ids)
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace vx::models

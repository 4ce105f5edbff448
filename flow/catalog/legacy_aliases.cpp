// The table of node-type keys used by older flows: the FLUX operators under
// "flux:" and the engine-named speech and lip-sync cards.
#include "vx/catalog/legacy_aliases.h"

#include <array>

namespace vx::catalog {

namespace {

// Translates a node-type key from an older flow into the current key by an exact scan of a small
// fixed table. Some old keys carried an engine name that the current key no longer holds, so their
// rows also give a model: "musetalk:video.lipsync" and "latentsync:video.lipsync_unet" both become
// "lipsync:video.lipsync", and only the model still tells them apart.
struct Row {
    std::string_view legacy;
    std::string_view current;
    std::string_view model;  // empty: no implied family
};

// The size must follow the row count: with too few rows the rest would be blank rows, and a blank
// legacy key would match an empty lookup.
constexpr std::array<Row, 14> kAliases{{
    {"flux:latent.empty", "latent:latent.empty", ""},
    {"flux:latent.encode", "latent:latent.encode", ""},
    {"flux:latent.sample", "latent:latent.sample", ""},
    {"flux:latent.decode", "latent:latent.decode", ""},
    {"flux:latent.inpaint", "latent:latent.inpaint", ""},
    {"flux:kontext.sample", "latent:kontext.sample", ""},
    {"flux:cond.text_encode", "cond:cond.text_encode", ""},
    {"flux:pulid.id_encode", "pulid:pulid.id_encode", ""},
    {"flux:pulid.sample", "pulid:pulid.sample", ""},
    {"flux:image.upscale", "image:image.upscale", ""},
    {"cosyvoice3:tts.synthesize", "tts:tts.synthesize", "cosyvoice3"},
    {"indextts:tts.synthesize", "tts:tts.synthesize", "indextts"},
    {"musetalk:video.lipsync", "lipsync:video.lipsync", "musetalk"},
    {"latentsync:video.lipsync_unet", "lipsync:video.lipsync", "latentsync"},
}};

}  // namespace

std::optional<LegacyAlias> legacy_node_type_alias(std::string_view key) {
    for (const auto& row : kAliases) {
        if (row.legacy != key) continue;
        LegacyAlias out{row.current, std::nullopt};
        // Left unset for the "flux:" rows, so a caller can tell "no family implied" from a named
        // one.
        if (!row.model.empty()) out.model = row.model;
        return out;
    }
    return std::nullopt;
}

}  // namespace vx::catalog

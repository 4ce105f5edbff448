// Model families chosen by a node's "model" parameter, and the model ids a
// node needs given its parameters. Pure functions of the node-type key (read
// unchanged, legacy keys are not recognised) and the params; only a string
// "model" member is read, compared exactly.
#pragma once

#include "vx/json.h"
#include "vx/record.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::models {

// A node's params as a graph node holds them, or as a JSON object.
using NodeParams = vx::OrderedMap<vx::Json>;

// "flux" or "sd15" for the image node types, nothing for every other key.
std::optional<std::string_view> image_model_family(std::string_view key, const NodeParams& params);
std::optional<std::string_view> image_model_family(std::string_view key, const vx::Json& params);

// The family that runs the node: the image family, else for
// "tts:tts.synthesize" "cosyvoice3" or "indextts", for
// "lipsync:video.lipsync" "musetalk" or "latentsync" (the first unless
// "model" names the second); nothing for other keys.
std::optional<std::string_view> node_model_family(std::string_view key, const NodeParams& params);
std::optional<std::string_view> node_model_family(std::string_view key, const vx::Json& params);

// The model ids the node needs given its params, or nothing when the node
// type's own `requires` apply.
std::optional<std::vector<std::string>> node_requires_for_params(std::string_view key,
                                                                 const NodeParams& params);
std::optional<std::vector<std::string>> node_requires_for_params(std::string_view key,
                                                                 const vx::Json& params);

// Every model id any selectable family of the type may need, in order of
// first appearance; nothing for a type without selectable families.
std::optional<std::vector<std::string>> family_requirement_options(std::string_view key);

// The selectable families of a type, default first; empty for other keys.
std::vector<std::string_view> selectable_model_families(std::string_view key);

}  // namespace vx::models

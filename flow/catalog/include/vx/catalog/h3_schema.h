// The parameter schema shared by the three MiniMax H3 video node types: 16
// properties, plus the two reference-only ones when `reference` is set.
#pragma once

#include "vx/json.h"

#include <cstdint>

namespace vx::catalog {

// {"type": "object", "properties": {...}} with `width` and `height`
// defaulting to the two given integers.
vx::Json h3_params_schema(bool reference, uint32_t default_width, uint32_t default_height);

}  // namespace vx::catalog

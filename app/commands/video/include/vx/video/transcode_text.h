// Small text helpers of the filter builders: white-space trimming (Unicode
// White_Space, as the effect records' keys are compared) and ASCII
// lower-casing (no locale involved).
#pragma once

#include "vx/ascii.h"
#include "vx/paths.h"

#include <string>
#include <string_view>

namespace vx::app::video {

inline std::string_view trim(std::string_view s) { return vx::paths::trim_white_space(s); }

inline std::string lower(std::string_view s) { return vx::ascii_lower(s); }

}  // namespace vx::app::video

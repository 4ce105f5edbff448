// Number texts of the filter templates: fixed decimals ("{0:.3}", the shared
// `fixed` of specs.h) and the shortest form that reads back as the same
// double, always in plain notation (ffmpeg reads no exponent in these texts).
#pragma once

#include "vx/video/specs.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace vx::app::video {

// Shortest round-trip decimal form without exponent and without a trailing
// ".0" (540, 540.5, 0.00001).
// The float form reads back as the same float (0.8f gives 0.8).
template <class F>
    requires std::is_floating_point_v<F>
inline std::string shortest(F x) {
    if (!std::isfinite(x)) return "0";
    std::string s = fmt::format("{}", x);
    if (s.find_first_of("eE") == std::string::npos) return s == "-0" ? "0" : s;
    // Plain notation with enough digits, then trim trailing zeros.
    for (int p = 1; p <= 340; ++p) {
        std::string t = fmt::format("{:.{}f}", x, p);
        const F back = std::is_same_v<F, float> ? std::strtof(t.c_str(), nullptr) : std::strtod(t.c_str(), nullptr);
        if (back == x) {
            while (!t.empty() && t.back() == '0') t.pop_back();
            if (!t.empty() && t.back() == '.') t.pop_back();
            return t;
        }
    }
    return fmt::format("{:f}", x);
}

}  // namespace vx::app::video

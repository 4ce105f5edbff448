// The program's identity.
#pragma once
#include <string_view>

namespace vx::app {
inline constexpr std::string_view kProductName = "Vexlume Studio";
inline constexpr std::string_view kVersion = "0.1.7";
}  // namespace vx::app

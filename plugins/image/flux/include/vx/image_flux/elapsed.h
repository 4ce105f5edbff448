// Elapsed times in the form every image pipeline's log lines use: the unit
// the duration reaches ("2.345678s", "12.5ms", "830µs", "40ns"), the
// fraction without trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace vx::plugins::image {

std::string duration_text(std::chrono::nanoseconds d);

// duration_text of the time since `start`.
std::string elapsed_since(std::chrono::steady_clock::time_point start);

}  // namespace vx::plugins::image

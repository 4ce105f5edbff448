// The log form of elapsed times of vx/image_flux/elapsed.h.
#include "vx/image_flux/elapsed.h"

#include <algorithm>
#include <cstdint>

namespace vx::plugins::image {

// Formats a duration by integer arithmetic in the largest unit it reaches, so no digit is lost to
// float rounding.
std::string duration_text(std::chrono::nanoseconds d) {
    struct Unit {
        int64_t ns;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    // Negative durations count as zero and print as "0ns".
    const int64_t n = std::max<int64_t>(d.count(), 0);
    for (const Unit& u : kUnits) {
        if (n < u.ns && u.ns != 1) continue;
        std::string text = std::to_string(n / u.ns);
        if (const int64_t rest = n % u.ns; rest) {
            std::string frac = std::to_string(rest);
            // Restores leading zeros: 1,050,000 ns leaves 50000, padded to 050000 and trimmed to
            // 05, giving "1.05ms" instead of "1.5ms".
            frac.insert(0, std::to_string(u.ns).size() - 1 - frac.size(), '0');
            frac.erase(frac.find_last_not_of('0') + 1);
            text += "." + frac;
        }
        return text + u.name;
    }
    return "0ns";
}

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
    return duration_text(std::chrono::steady_clock::now() - start);
}

}  // namespace vx::plugins::image

// Linear-interpolation resampling, evaluated in double precision from the
// single-precision samples.
#include "vx/plugins/cosyvoice/util.h"

#include <algorithm>
#include <cmath>

namespace vx::plugins::cosyvoice {

// Output sample i is read at input position i * ratio, between its two neighbours. Two samples {0,
// 1} from 12000 to 24000 give ratio 0.5, length 4 and {0, 0.5, 1, 1}.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate) return {samples.begin(), samples.end()};
    // Must precede the division and `samples.size() - 1`, which would wrap on empty input.
    if (from_rate == 0 || to_rate == 0 || samples.empty()) return {};
    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const double length = std::ceil(static_cast<double>(samples.size()) / ratio);
    std::vector<float> out(static_cast<std::size_t>(length));
    const std::size_t last = samples.size() - 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double pos = static_cast<double>(i) * ratio;
        std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(pos)), last);
        // Past the last input sample both indices meet there, so its value is held.
        std::size_t i1 = std::min(i0 + 1, last);
        double frac = pos - static_cast<double>(i0);
        out[i] = static_cast<float>(static_cast<double>(samples[i1]) * frac +
                                    (1.0 - frac) * static_cast<double>(samples[i0]));
    }
    return out;
}

}  // namespace vx::plugins::cosyvoice

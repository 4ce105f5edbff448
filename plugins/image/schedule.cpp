// The plain and shifted FLUX timestep lists and the image-to-image cut.
#include "vx/plugins/image/schedule.h"

#include "vx/plugins/image/paths.h"

#include <algorithm>
#include <cmath>

namespace vx::plugins::image {

namespace {
constexpr double kSlope = 0.0001692708333333333;  // 0.65 / 3840
constexpr double kOffset = 0.45666666666666667;   // 0.5 - 256 * slope

// The times t[first] ... t[n] of an n-step list, shifted by e when dev.
std::vector<double> times(uint64_t n, uint64_t first, bool dev, double e) {
    std::vector<double> out;
    out.reserve(n - first + 1);
    for (uint64_t i = first; i <= n; ++i) {
        double t = static_cast<double>(n - i) / static_cast<double>(n);
        out.push_back(dev ? e / (1.0 / t - 1.0 + e) : t);
    }
    return out;
}

double shift_factor(uint32_t width, uint32_t height) {
    uint64_t tokens = uint64_t(width / 16) * uint64_t(height / 16);
    return std::exp(kSlope * static_cast<double>(tokens) + kOffset);
}
}  // namespace

std::vector<double> flux_schedule(const std::filesystem::path& models, uint32_t steps, uint32_t width,
                                  uint32_t height) {
    return times(steps, 0, flux_is_dev(models), shift_factor(width, height));
}

Img2ImgSchedule img2img_schedule(const std::filesystem::path& models, uint32_t steps, uint32_t width,
                                 uint32_t height, float strength) {
    if (strength >= 1.0f) return {flux_schedule(models, steps, width, height), 1.0};
    if (strength <= 0.0f) return {};
    double total = std::floor(static_cast<double>(steps) / static_cast<double>(strength));
    constexpr double kMax = 4294967295.0;  // the count saturates as an unsigned 32-bit number
    uint64_t n = !(total > 0) ? 0 : total >= kMax ? uint64_t(kMax) : static_cast<uint64_t>(total);
    n = std::max<uint64_t>(n, uint64_t(steps) + 1);
    Img2ImgSchedule s{times(n, n - steps, flux_is_dev(models), shift_factor(width, height)), 0};
    s.start = s.times.front();
    return s;
}

}  // namespace vx::plugins::image

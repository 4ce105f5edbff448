// The per-call generator of vx/tensor/generator.h.
#include "vx/tensor/generator.h"

#include <cmath>
#include <numbers>

#include "vx/uuid.h"

namespace vx::tensor {

// The engine starts from seed_, so seed_ must be initialised first. A drawn seed is kept just like
// a given one.
Generator::Generator(std::optional<uint64_t> seed) : seed_(seed ? *seed : vx::random_u64()), engine_(seed_) {}

double Generator::uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

// Box-Muller: two uniform draws make two normal values. An odd length drops the last sine but
// still uses both draws, so filling 3 values advances the engine by 4.
void Generator::fill_normal(std::span<float> out, double mean, double stddev) {
    for (size_t i = 0; i < out.size(); i += 2) {
        const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        out[i] = static_cast<float>(mean + stddev * r * std::cos(2.0 * std::numbers::pi * u2));
        if (i + 1 < out.size()) out[i + 1] = static_cast<float>(mean + stddev * r * std::sin(2.0 * std::numbers::pi * u2));
    }
}

std::vector<float> Generator::normal(size_t n, double mean, double stddev) {
    std::vector<float> v(n);
    fill_normal(v, mean, stddev);
    return v;
}

}  // namespace vx::tensor

// The per-call random generator: one per engine call, seeded from the
// request's seed when it has one (so a seeded call repeats exactly, on every
// device), else from the platform's random source. Normal values come from
// Box–Muller in double precision and are stored as F32.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vx::tensor {

class Generator {
public:
    explicit Generator(std::optional<uint64_t> seed);

    uint64_t seed() const { return seed_; }
    uint64_t next_u64() { return engine_(); }
    // Uniform in [0, 1) with 53 random bits.
    double uniform();
    void fill_normal(std::span<float> out, double mean = 0.0, double stddev = 1.0);
    std::vector<float> normal(size_t n, double mean = 0.0, double stddev = 1.0);

private:
    uint64_t seed_;
    std::mt19937_64 engine_;
};

}  // namespace vx::tensor

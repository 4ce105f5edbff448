// One random source for every UUID the program makes.
#include "vx/uuid.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

namespace vx {

namespace {

// Makes version 4 UUIDs as lowercase hex text, and raw 64-bit values, from a Mersenne Twister held
// per thread. A thread's first call seeds its generator from eight random_device draws, and later
// calls just advance it, so threads share no state and need no lock.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return gen;
}

}  // namespace

uint64_t random_u64() { return generator()(); }

std::string uuid_v4() {
    auto& gen = generator();
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        uint64_t v = gen();
        for (size_t k = 0; k < 8; ++k, v >>= 8) b[i + k] = static_cast<uint8_t>(v);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// The first eight characters are bytes 0 to 3, which end before the first dash and hold neither
// version nor variant bits.
std::string short_uuid() { return uuid_v4().substr(0, 8); }

}  // namespace vx

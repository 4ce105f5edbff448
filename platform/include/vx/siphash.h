// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, in its two
// common variants: SipHash-2-4 (the reference strength) and SipHash-1-3 (the
// faster one used for content keys that must be stable across processes and
// machines). The 128-bit key is given as 16 bytes, read little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vx {

using SipKey = std::array<uint8_t, 16>;

uint64_t siphash_1_3(std::string_view data, const SipKey& key = {});
uint64_t siphash_2_4(std::string_view data, const SipKey& key = {});

}  // namespace vx

// SipHash-1-3, the keyed 64-bit hash of Aumasson and Bernstein in its faster
// variant: the content keys and cache names that must be stable across
// processes and machines. The 128-bit key is given as 16 bytes, read
// little-endian; the zero key by default.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vx {

using SipKey = std::array<uint8_t, 16>;

uint64_t siphash_1_3(std::string_view data, const SipKey& key = {});

}  // namespace vx

// Random version-4 UUIDs for execution ids and fresh file names, and the
// random 64-bit numbers behind them (seeds of unseeded generations).
#pragma once

#include <cstdint>
#include <string>

namespace vx {

// 36 characters, hyphenated, lower case.
std::string uuid_v4();

// The first 8 hexadecimal digits of a fresh uuid_v4().
std::string short_uuid();

// 64 random bits from the same per-thread source, seeded from the system.
uint64_t random_u64();

}  // namespace vx

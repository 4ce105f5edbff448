// The engine's reading of reference recordings: a WAV file of any common
// sample width decoded to mono f32 at the rate a feature extractor needs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "vx/kernel/error.h"

namespace vx::plugins::cosyvoice {

// Integers scaled by 2^(bits-1), 32-bit floats unchanged, channels averaged
// (a last partial group divided by the full count), then resampled. With
// `max_seconds` above zero only that much of the start is decoded. Fails
// "open wav {}: {}" for a file that cannot be read, and for a header with a
// zero rate or no channels.
std::expected<std::vector<float>, kernel::KernelError> load_wav(const std::filesystem::path& path,
                                                                uint32_t target_rate, double max_seconds = 0);

}  // namespace vx::plugins::cosyvoice

// The speech engine's one sample rate, and the conversion of its reference
// recordings to it: plain linear interpolation between the two neighbouring
// input samples, no low-pass filter before decimation.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vx::plugins::cosyvoice {

// Of the vocoder's waveform, the prompt audio the features are read from and
// the WAV files written.
inline constexpr std::uint32_t kSampleRate = 24000;

// `samples` at from_rate converted to to_rate: ceil(length / (from/to)) samples
// (a copy when the rates are equal). A rate of 0 gives no samples.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace vx::plugins::cosyvoice

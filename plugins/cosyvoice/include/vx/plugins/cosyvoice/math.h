// The speech engine's numeric routines on plain single-precision arrays, outside
// the tensor library and the ONNX models: the vocoder's inverse STFT, one dense
// affine transform of a vector, and the NaN report of an intermediate array.
// All are pure; sizes that do not fit give an error text for the caller to wrap.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::plugins::cosyvoice {

// Log target of the numeric routines.
inline constexpr std::string_view kMathTarget = "vexlume::plugins::cosyvoice::math";

inline constexpr std::size_t kIstftFft = 16;
inline constexpr std::size_t kIstftHop = 4;
inline constexpr std::size_t kIstftBins = kIstftFft / 2 + 1;

// The periodic Hann window of 16 points, computed in single precision.
const float* istft_window();

// The waveform of `frames` frames of 9 bins each, stored bin-major (bin k of
// frame i at k*frames + i), magnitude linear and phase in radians: 4*(frames-1)
// samples, 8 trimmed at each end, a DC offset above 1e-6 removed. No frames
// give no samples; arrays shorter than 9*frames are refused.
std::expected<std::vector<float>, std::string> istft(std::span<const float> magnitude,
                                                     std::span<const float> phase, std::size_t frames);

// y = W*x + b with W row-major (out_dim rows of in_dim). The result has the
// bias's length; entries past out_dim keep their bias value. Each output is
// one running single-precision sum, bias first, in input order. Arrays shorter
// than the dimensions are refused.
std::expected<std::vector<float>, std::string> linear(std::span<const float> x, std::span<const float> weight,
                                                      std::span<const float> bias, std::size_t out_dim,
                                                      std::size_t in_dim);

// Logs one error record when `values` holds a NaN: how many, and the range and
// mean of the others. Silent otherwise.
void check_nan(std::string_view label, std::span<const float> values);

}  // namespace vx::plugins::cosyvoice

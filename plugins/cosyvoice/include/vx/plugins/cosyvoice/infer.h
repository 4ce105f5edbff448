// The engine's ONNX stages over loaded sessions: each takes its session
// (empty when not loaded), checks the sizes it feeds and reads, and fails
// with the inference variant and the stage's own text.
#pragma once

#include <expected>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/plugins/cosyvoice/onnx.h"

namespace vx::plugins::cosyvoice {

inline constexpr size_t kMelBins = 80;
inline constexpr size_t kVocoderRate = 24000;

// 80 x frames mel values (channel-major) to 24 kHz samples: the network's
// magnitude and phase through istft, 480 samples per frame.
std::expected<std::vector<float>, kernel::KernelError> hift_vocode(const std::shared_ptr<const OnnxSession>& hift,
                                                                   std::span<const float> mel, size_t frames,
                                                                   std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice

// The engine's ONNX stages over loaded sessions: each takes its session
// (empty when not loaded), checks the sizes it feeds and reads, and fails
// with the inference variant and the stage's own text.
#pragma once

#include <expected>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/onnx.h"

namespace vx::plugins::cosyvoice {

inline constexpr size_t kMelBins = 80;
inline constexpr size_t kVocoderRate = 24000;

inline constexpr size_t kSpeakerWidth = 192;

// One standard-normal value (Box-Muller) from this thread's generator,
// seeded from the system.
float normal_sample();
// n values of normal_sample: the solver's default noise.
NoiseSource system_noise();

// The estimator's ten Euler steps on ONNX at batch 2, both rows given the
// same conditioning and row 1 reset to row 0 after each step. mu is
// time-major (frames x 80), the prompt mel too (prompt_frames x 80); the
// speaker embedding is L2-normalised (left as it is when all zero) and
// projected by spk_affine. Returns 80 x frames mel values, channel-major.
std::expected<std::vector<float>, kernel::KernelError> flow_matching_onnx(
    const std::shared_ptr<const OnnxSession>& estimator, std::span<const float> spk_affine_w,
    std::span<const float> spk_affine_b, std::span<const float> mu, size_t frames, std::span<const float> speaker,
    std::span<const float> prompt, size_t prompt_frames, const NoiseSource& noise = system_noise(),
    std::stop_token stop = {});

// 80 x frames mel values (channel-major) to 24 kHz samples: the network's
// magnitude and phase through istft, 480 samples per frame.
std::expected<std::vector<float>, kernel::KernelError> hift_vocode(const std::shared_ptr<const OnnxSession>& hift,
                                                                   std::span<const float> mel, size_t frames,
                                                                   std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice

// The engine's inference stages: speech-token generation over the language
// model, and the ONNX stages over loaded sessions. Each takes its model
// (empty when not loaded), checks the sizes it feeds and reads, and fails
// with the inference variant and the stage's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/plugins/cosyvoice/flow_model.h"
#include "vx/plugins/cosyvoice/onnx.h"
#include "vx/plugins/cosyvoice/qwen2.h"

namespace vx::plugins::cosyvoice {

inline constexpr size_t kMelBins = 80;

inline constexpr size_t kSpeakerWidth = 192;

// The language model's geometry as generation sees it.
inline constexpr size_t kHidden = 896;
inline constexpr size_t kHeadWidth = 6564;    // logits of the output head
inline constexpr size_t kCandidates = 6561;   // speech token ids 0 .. 6560
inline constexpr size_t kEndOfSpeech = 6561;  // the logit that ends the speech
inline constexpr size_t kMaxSpeechTokens = 300;

// One forward step over `count` new input rows of kHidden values, with room
// for `capacity` positions in all: the logits of the last row.
using LogitsStep = std::function<std::expected<std::vector<float>, kernel::KernelError>(
    std::span<const float> rows, size_t count, uint64_t capacity)>;

// The embedding tables generation reads rows of; a row that does not lie
// wholly inside its table reads as zeros.
struct GenerationTables {
    std::span<const float> text_embed;    // text ids
    std::span<const float> llm_embed;     // row 0 start, row 1 task
    std::span<const float> speech_embed;  // generated speech tokens
};

// Greedy generation over `step`: start row, instruction rows, text rows and
// task row, then one speech token per step (at most 20 per text id and 300,
// at least 2 per text id before the end logit may stop it, no repeat of the
// last six, ties to the higher id). Appends its record to the debug file of
// `debug_dir` when that is not empty. A stop request fails with "cancelled".
std::expected<std::vector<uint32_t>, kernel::KernelError> generate_speech_tokens(
    const LogitsStep& step, const GenerationTables& tables, std::span<const uint32_t> text_ids,
    std::span<const uint32_t> instruct_ids, const std::filesystem::path& debug_dir, std::stop_token stop = {});

// The language model's step: Qwen2 with a key/value cache held by the
// returned step (released with it), then the llm_decoder head.
LogitsStep qwen2_logits(const Qwen2Model& model, tensor::Runner& runner, std::span<const float> head_w,
                        std::span<const float> head_b, std::stop_token stop = {});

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

// Frames [from, from + len) of a channel-major mel (or mu) of `frames` frames
// (from + len <= frames), channel-major.
std::vector<float> mel_frames(std::span<const float> mel, size_t frames, size_t from, size_t len);

// 80 x frames mel values (channel-major) to 24 kHz samples: the network's
// magnitude and phase through istft, 480 samples per frame.
std::expected<std::vector<float>, kernel::KernelError> hift_vocode(const std::shared_ptr<const OnnxSession>& hift,
                                                                   std::span<const float> mel, size_t frames,
                                                                   std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice

// The engine's reading of reference recordings: a WAV file of any common
// sample width decoded to mono f32 at the rate a feature extractor needs, and
// the three conditioning features taken from it by the front-end models.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/plugins/cosyvoice.h"

namespace vx::plugins::cosyvoice {

// Integers scaled by 2^(bits-1), 32-bit floats unchanged, channels averaged
// (a last partial group divided by the full count), then resampled. With
// `max_seconds` above zero only that much of the start is decoded. Fails
// "open wav {}: {}" for a file that cannot be read, and for a header with a
// zero rate or no channels.
std::expected<std::vector<float>, kernel::KernelError> load_wav(const std::filesystem::path& path,
                                                                uint32_t target_rate, double max_seconds = 0);

// How much of a recording the front end decodes: the prompt keeps at most
// 30 s of speech tokens and their mel frames, so the rest is never read.
inline constexpr double kReferenceSeconds = 31.0;

// The speech-token ids of the first 30 s (16 kHz log-mel, then the speech
// tokenizer).
std::expected<std::vector<uint32_t>, kernel::KernelError> extract_speech_tokens(const CosyVoiceModels& models,
                                                                                const std::filesystem::path& path,
                                                                                std::stop_token stop = {});
// The 24 kHz mel frames, time-major (80 values a frame).
std::expected<std::vector<float>, kernel::KernelError> extract_prompt_mel(const CosyVoiceModels& models,
                                                                          const std::filesystem::path& path,
                                                                          std::stop_token stop = {});
// The CAM++ embedding of the first 3 s at 16 kHz (zero-padded), from the
// mean-normalised filter bank.
std::expected<std::vector<float>, kernel::KernelError> extract_speaker_embedding(const CosyVoiceModels& models,
                                                                                 const std::filesystem::path& path,
                                                                                 std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice

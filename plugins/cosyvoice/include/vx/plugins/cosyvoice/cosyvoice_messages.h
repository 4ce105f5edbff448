// The speech engine's texts: the log records of its numeric routines, the
// failure texts of the routines that refuse inconsistent sizes (their callers
// wrap them) and the WAV writer's failure texts. Formatted with fmt.
#pragma once

#include <string_view>

namespace vx::plugins::cosyvoice::msg {

// Numeric routines (math).
inline constexpr std::string_view kNanReport =
    "[cosyvoice] NaN in {}: {}/{} values NaN, valid_range=[{:.4f}, {:.4f}], valid_mean={:.4f}";
inline constexpr std::string_view kIstftTooShort = "istft: {} has {} values, fewer than 9 for each of {} frames";
inline constexpr std::string_view kLinearTooShort = "linear: {} has {} values, fewer than {}";
inline constexpr std::string_view kDims = "{} x {}";

// WAV output.
inline constexpr std::string_view kCreateWav = "create wav: {}";
inline constexpr std::string_view kWriteWav = "write wav: {}";
inline constexpr std::string_view kWavTooLong = "{} samples do not fit in one WAV file";
inline constexpr std::string_view kNonFiniteSamples =
    "[cosyvoice] {} of {} samples are not finite; written as 0 and left out of the peak";

// Language model (qwen2).
inline constexpr std::string_view kQwen2Rank = "qwen2 input has rank {}, needs 3";
inline constexpr std::string_view kQwen2Shape = "qwen2 input {} is not [1, L, {}] with {} values";
inline constexpr std::string_view kQwen2NoRows = "qwen2 input has no rows";
inline constexpr std::string_view kQwen2Capacity = "qwen2 cache of {} positions holds {}, no room for {} more";
inline constexpr std::string_view kQwen2Position = "qwen2 position {} is past the last position {}";
inline constexpr std::string_view kKvCacheAlloc = "cannot allocate a key/value cache of {} positions";
inline constexpr std::string_view kQwen2Loaded = "Qwen2 built: {} layers of width {}, {} heads over {}";

// Flow estimator and a trained voice's estimator weights (flow).
inline constexpr std::string_view kEstimatorInput = "estimator {} is {} with {} values, needs {}";
inline constexpr std::string_view kVoiceRead = "read {}: {}";
inline constexpr std::string_view kVoiceParse = "parse {}: {}";
inline constexpr std::string_view kVoiceMissing = "key '{}' not in {}";
inline constexpr std::string_view kVoiceDtype = "tensor {} of {} is stored as {}, not F32";
inline constexpr std::string_view kVoiceLoaded = "estimator weights swapped in: {} tensors from {}";

// Flow encoder (flow).
inline constexpr std::string_view kEncoderInput = "flow encoder input {} with {} values is not [1, T, {}]";
inline constexpr std::string_view kEncoderNoTokens = "flow encoder input has no tokens";

// Flow model (flow).
inline constexpr std::string_view kFlowLoad = "load flow.safetensors: {}";
inline constexpr std::string_view kFlowLoaded = "flow model loaded from {} ({} tensors in the file)";
inline constexpr std::string_view kFlowNoTokens = "no speech tokens to embed";
inline constexpr std::string_view kFlowTokenRange = "speech token {} is outside the {} rows of input_embedding";
inline constexpr std::string_view kSpeakerInput = "speaker embedding {} is not [1, {}]";

}  // namespace vx::plugins::cosyvoice::msg

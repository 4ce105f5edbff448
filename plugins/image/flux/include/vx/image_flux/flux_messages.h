// Every text of the FLUX transformer and its loops: the input checks a model
// call makes before any block, the sampling helpers' shape texts, and the
// loop's stop. The pipelines put their step names in front of these.
#pragma once

#include <string_view>

namespace vx::plugins::image::flux::msg {

// A model call's input checks.
inline constexpr std::string_view kTxtShape = "unexpected shape for txt {}";
inline constexpr std::string_view kImgShape = "unexpected shape for img {}";
inline constexpr std::string_view kChunkLen = "unexpected len from chunk {}";
inline constexpr std::string_view kDimOdd = "dim {} is odd";
inline constexpr std::string_view kWidthOdd = "{} is odd";
inline constexpr std::string_view kBatches = "txt of batch {} with img of batch {}";
inline constexpr std::string_view kIdsShape = "position ids {} do not fit tokens {}";
inline constexpr std::string_view kVectorShape = "{} of shape {} is not a vector of batch values";
inline constexpr std::string_view kHeads = "hidden size {} is not a multiple of {} heads";
inline constexpr std::string_view kHookShape = "identity hook {} returned {} for tokens {}";
inline constexpr std::string_view kHookMissing = "an identity without a hook";
inline constexpr std::string_view kAxesSum = "rotary axes {} do not add up to the head width {}";

// Sampling helpers.
inline constexpr std::string_view kLatentShape = "latent of shape {} is not [batch, 16, even height, even width]";
inline constexpr std::string_view kTokensShape = "tokens of shape {} do not unpack to {} × {}";
inline constexpr std::string_view kEmbeddingShape = "{} of shape {} is not a single row";

// Loops.
inline constexpr std::string_view kPredShape = "model call returned shape {} for tokens {}";
inline constexpr std::string_view kLatentNotFinite = "the latent holds a non-finite value (NaN or infinity) after denoising step {} of {}";

}  // namespace vx::plugins::image::flux::msg

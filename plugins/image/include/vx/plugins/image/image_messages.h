// Every text of the image engine, in the order a reader meets them: the
// plugin's log lines and entry failures, the step names that prefix a
// pipeline's failures (grouped by model), and the picture helpers' texts.
// The kind prefixes ("Model inference failed: ", "IO error: ") are the kernel's.
#pragma once

#include <string_view>

namespace vx::plugins::image::msg {

// The plugin: construction, initialisation, the entries.
inline constexpr std::string_view kDevice = "[plugin-image] Device: {}";
inline constexpr std::string_view kInit = "[plugin-image] Init...";
inline constexpr std::string_view kPresence = "[plugin-image]   {}: {} ({})";
inline constexpr std::string_view kPresent = "OK";
inline constexpr std::string_view kMissing = "MISSING";
inline constexpr std::string_view kReady = "[plugin-image] Ready.";
inline constexpr std::string_view kAligned = "[plugin-image] 分辨率 {}x{} 对齐到 16 的倍数 → {}x{}";
inline constexpr std::string_view kScaled = "[plugin-image] 分辨率 {}x{} 超出 16GB 显存安全上限，已缩放为 {}x{}";
inline constexpr std::string_view kInputSizeUnreadable = "输入图尺寸读取失败: {}";
inline constexpr std::string_view kPipelineMissing = "{} pipeline is not available in this build yet";
inline constexpr std::string_view kStopped = "generation cancelled while waiting for the engine";

// A step name and the lower-level error's text.
inline constexpr std::string_view kStepFailed = "{}: {}";

// Step names. FLUX transformer, safetensors weights, then GGUF weights.
inline constexpr std::string_view kFluxMmap = "flux mmap";
inline constexpr std::string_view kFluxLoad = "flux load";
inline constexpr std::string_view kFluxLoraLoad = "flux lora load";
inline constexpr std::string_view kFluxGguf = "flux gguf";
inline constexpr std::string_view kFluxGgufLoad = "flux gguf load";
// Latent handling.
inline constexpr std::string_view kFluxState = "flux state";
inline constexpr std::string_view kUnpack = "unpack";
// Denoising, by model kind.
inline constexpr std::string_view kFluxDenoise = "flux denoise";
inline constexpr std::string_view kFluxGgufDenoise = "flux gguf denoise";
inline constexpr std::string_view kFluxPulidDenoise = "flux pulid denoise";
inline constexpr std::string_view kFluxGgufPulidDenoise = "flux gguf pulid denoise";
inline constexpr std::string_view kFluxI2iPulidDenoise = "flux i2i pulid denoise";
inline constexpr std::string_view kFluxGgufI2iPulidDenoise = "flux gguf i2i pulid denoise";
// Autoencoder.
inline constexpr std::string_view kVaeMmap = "vae mmap";
inline constexpr std::string_view kVaeLoad = "vae load";
inline constexpr std::string_view kVaeDecode = "vae decode";
inline constexpr std::string_view kVaeEncLoad = "vae enc load";
inline constexpr std::string_view kVaeEncFwd = "vae enc fwd";
// T5 text encoder.
inline constexpr std::string_view kT5Mmap = "t5 mmap";
inline constexpr std::string_view kT5Load = "t5 load";
inline constexpr std::string_view kT5TokFile = "t5 tok file";
inline constexpr std::string_view kT5Fwd = "t5 fwd";
// CLIP text encoder.
inline constexpr std::string_view kClipMmap = "clip mmap";
inline constexpr std::string_view kClipLoad = "clip load";
inline constexpr std::string_view kClipTokFile = "clip tok file";
inline constexpr std::string_view kClipFwd = "clip fwd";
// Redux reference ("redux ref img" carries the helper's whole error text).
inline constexpr std::string_view kReduxLoad = "redux load";
inline constexpr std::string_view kReduxRefImg = "redux ref img";
inline constexpr std::string_view kReduxEncode = "redux encode";
inline constexpr std::string_view kReduxCatIds = "redux cat ids";
inline constexpr std::string_view kReduxCatTxt = "redux cat txt";

// The picture helpers.
inline constexpr std::string_view kImgOpen = "img open";
inline constexpr std::string_view kRefImgOpen = "ref img open";
inline constexpr std::string_view kTooFewChannels = "image tensor of shape {} has fewer than three channels";

}  // namespace vx::plugins::image::msg

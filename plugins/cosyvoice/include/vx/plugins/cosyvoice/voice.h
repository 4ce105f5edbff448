// Trained voices of the voice library: which names select one, where its
// folder is, its stored speaker embedding, and the library's listing after
// the built-in voices.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vx/kernel/error.h"
#include "vx/records/result_records.h"

namespace vx::plugins::cosyvoice {

inline constexpr std::string_view kTrainedDecoderFile = "flow_decoder.safetensors";
inline constexpr std::string_view kSpeakerEmbeddingFile = "spk_emb.json";

// One plain folder name: not empty, not "." or "..", without "\", "/" or
// ":", and without NUL or other control characters.
bool is_voice_id(std::string_view name);

// The voice's folder in `library` when the name is a voice id and the folder
// holds a trained decoder; nothing otherwise.
std::optional<std::filesystem::path> trained_voice_dir(const std::filesystem::path& library, std::string_view name);

// The 192 values of the folder's "spk_emb.json": "read spk_emb.json: {}",
// "parse spk_emb.json: {}" or "spk_emb length {} != {}" on failure.
std::expected<std::vector<float>, kernel::KernelError> load_spk_emb(const std::filesystem::path& dir);

// `builtin`, then every library folder with a trained decoder whose name
// (invalid UTF-8 replaced) no entry has yet, in listing order.
std::vector<records::VoiceInfo> list_library_voices(std::vector<records::VoiceInfo> builtin,
                                                    const std::filesystem::path& library);

}  // namespace vx::plugins::cosyvoice

// Where a trained voice lives: the kind of trained voice a folder of the
// voice library holds, and the folder and engine of the voice a speech card
// names. The run's dependency gate, the speech nodes and the voice library's
// commands read them alike.
#pragma once

#include "vx/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vx::app {

// "cosyvoice3" (an entry "flow_decoder.safetensors"), else "indextts" (a
// folder "onnx_25"), else nothing.
std::optional<std::string> trained_voice_backend(const std::filesystem::path& voice_dir);

// The trained voice a speech card's "voice" names: the trimmed text, its
// folder in the library (by sanitize_name) and that folder's backend, the
// engine the card then runs on whatever its "model" says. Nothing for a
// value that is missing, not a text or blank.
struct NamedVoice {
    std::string name;
    std::filesystem::path dir;
    std::optional<std::string> backend;
};
std::optional<NamedVoice> named_trained_voice(const vx::Json* value);

}  // namespace vx::app

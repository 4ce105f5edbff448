// The trained voices of the voice library by folder and by name
// (vx/shell/trained_voice.h).
#include "vx/shell/trained_voice.h"

#include "vx/paths.h"
#include "vx/shell/output_dirs.h"

namespace fs = std::filesystem;

namespace vx::app {

std::optional<std::string> trained_voice_backend(const fs::path& voice_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(voice_dir / "flow_decoder.safetensors", ec))) return "cosyvoice3";
    // a link named onnx_25 is no trained voice: the weights must live in the folder
    if (fs::is_directory(fs::symlink_status(voice_dir / "onnx_25", ec))) return "indextts";
    return std::nullopt;
}

std::optional<NamedVoice> named_trained_voice(const vx::Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view name = vx::paths::trim_white_space(value->get_ref<const std::string&>());
    if (name.empty()) return std::nullopt;
    NamedVoice voice{std::string(name), voice_library_dir() / sanitize_name(name), std::nullopt};
    voice.backend = trained_voice_backend(voice.dir);
    return voice;
}

}  // namespace vx::app

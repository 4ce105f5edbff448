// The engine's model files: their fixed places under the models folder, the
// choice among the FLUX transformer files and what its name tells (GGUF or
// not, dev or schnell, the architecture record). None of these fails or
// creates anything; a missing file fails later, in the step that opens it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "vx/image_flux/common.h"

namespace vx::plugins::image {

namespace fs = std::filesystem;

// The FLUX transformer files under "flux", in the order of preference. The
// last is taken without a look when none of the others is there.
inline constexpr std::array<std::string_view, 4> kFluxCandidates = {
    "flux1-dev-Q6_K.gguf", "flux1-dev-Q8_0.gguf", "flux1-schnell-Q8_0.gguf", "flux1-schnell.safetensors"};

fs::path flux_model_path(const fs::path& models);
fs::path vae_path(const fs::path& models);
fs::path t5_path(const fs::path& models);
fs::path clip_path(const fs::path& models);
fs::path t5_tokenizer_path(const fs::path& models);
fs::path clip_tokenizer_path(const fs::path& models);
fs::path redux_path(const fs::path& models);
fs::path siglip_path(const fs::path& models);

// The six files the initialisation report lists, in its order and with its labels.
struct CoreFile {
    std::string_view label;
    fs::path path;
};
std::array<CoreFile, 6> core_files(const fs::path& models);

// Whether a FLUX file name is of the dev variant ("dev" anywhere in it).
bool is_dev_model_name(std::string_view file_name);
// Whether the chosen FLUX file's extension is exactly "gguf".
bool flux_is_gguf(const fs::path& models);
// Whether the chosen FLUX file is a dev file.
bool flux_is_dev(const fs::path& models);

using flux::FluxConfig;
// The record for the chosen FLUX file: guidance embedding for dev files only.
FluxConfig flux_config(const fs::path& models);

}  // namespace vx::plugins::image

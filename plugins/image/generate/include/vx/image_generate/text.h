// The prompt encodings of a text-to-image call: T5 hidden states [1, 256, d]
// and the CLIP pooled vector [1, width], each from the files under the models
// folder, loaded for the call and released when it returns, their geometry
// read from the files. Failures carry the step names of the engine's texts
// ("t5 mmap", "clip fwd", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vx/image_encoders/clip.h"
#include "vx/image_encoders/t5.h"
#include "vx/plugins/image/errors.h"

namespace vx::plugins::image::generate {

using flux::HostTensor;

inline constexpr size_t kT5Tokens = 256;
inline constexpr size_t kClipTokens = 77;

// The first `length` ids, then id 0 up to `length`.
std::vector<uint32_t> fit_ids(std::vector<uint32_t> ids, size_t length);

Result<HostTensor> encode_t5(const std::filesystem::path& models, std::string_view prompt, tensor::Runner& runner,
                             std::stop_token stop);
Result<HostTensor> encode_clip(const std::filesystem::path& models, std::string_view prompt, tensor::Runner& runner,
                               std::stop_token stop);

}  // namespace vx::plugins::image::generate

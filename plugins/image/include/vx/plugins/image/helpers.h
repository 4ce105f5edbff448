// Pictures across the border between files and the pipelines' tensors:
// the input of image-to-image stretched to its size, the Redux reference on a
// white 384 × 384 canvas, and a decoded tensor saved as 8-bit RGB. A picture
// tensor is F32 [1, 3, H, W] (outer axis first) held on the host, where a
// pipeline's graph takes it as an input; a value v of 0..255 is v / 127.5 − 1.
#pragma once

#include "vx/plugins/image/errors.h"
#include "vx/tensor/tensor.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace vx::plugins::image {

struct PictureTensor {
    tensor::Shape shape;  // {1, 3, H, W}
    std::vector<float> values;
};

inline constexpr uint32_t kReferenceSide = 384;

// Plane R, then G, then B, each row-major, with value v / 127.5 − 1.
std::vector<float> rgb_to_chw(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);

// The picture stretched (Lanczos3) to exactly width × height.
Result<PictureTensor> load_image_tensor(const std::filesystem::path& path, uint32_t width, uint32_t height);

// The picture with its longer side scaled to 384, on a white 384 × 384 canvas.
Result<PictureTensor> load_reference_image(const std::filesystem::path& path);

// Batch item 0 of a computed [B, C ≥ 3, H, W] tensor (F32, F16 or BF16) as
// an RGB file, the encoder chosen by the extension: (clamp(x, −1, 1) + 1) ·
// 127.5 in the tensor's type, truncated to 8 bits. Never replaces a file.
Result<void> save_tensor_image(const ggml_tensor* t, const std::filesystem::path& path);

// The pipelines' output name "<nanoseconds>_<word>.png" in `folder`.
std::filesystem::path output_picture_path(const std::filesystem::path& folder, uint64_t nanoseconds,
                                          std::string_view word);
// Saves under output_picture_path(folder, nanoseconds, word), or under the
// next nanosecond's name while the name is taken; the path written.
Result<std::filesystem::path> save_output_picture(const ggml_tensor* t, const std::filesystem::path& folder,
                                                  uint64_t nanoseconds, std::string_view word);

}  // namespace vx::plugins::image

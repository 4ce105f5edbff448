// The picture helpers on the codec library: decode, resample, lay out as
// planes; and back from a computed tensor to an 8-bit RGB file.
#include "vx/plugins/image/helpers.h"

#include "vx/image_codecs/codecs.h"
#include "vx/image_codecs/resample.h"
#include "vx/tensor/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vx::plugins::image {

namespace fs = std::filesystem;
namespace codecs = vx::image_codecs;

namespace {

// Pictures go both ways between files and tensors here. On the way in, a file is decoded,
// resampled and laid out by rgb_to_chw as [1, 3, height, width] with values from -1 to 1. On the
// way out, tensor_picture checks the channels, reads the values as f32 and lets to_level make
// bytes of them, which are written without replacing an existing file.
PictureTensor as_tensor(const codecs::Rgb& img) {
    return {{1, 3, int64_t(img.height), int64_t(img.width)}, rgb_to_chw(img.pixels, img.width, img.height)};
}

// x rounded to the element type the arithmetic runs in.
float in_type(float x, ggml_type type) {
    if (type == GGML_TYPE_F16) return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    if (type == GGML_TYPE_BF16) return ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
    return x;
}

// Maps -1..1 to 0..255, rounding after each operation as arithmetic in the tensor's own type
// would. The type can change the level: x = 0.99609375 gives 254 in F32, but in BF16 the sum
// 1.99609375 rounds to 2 and the level is 255.
uint8_t to_level(float x, ggml_type type) {
    float v = in_type(in_type(std::clamp(x, -1.0f, 1.0f) + in_type(1.0f, type), type) * in_type(127.5f, type), type);
    return uint8_t(std::clamp(v, 0.0f, 255.0f));  // truncation toward zero
}

// Batch item 0 of a decoded tensor as RGB bytes.
Result<codecs::Rgb> tensor_picture(const ggml_tensor* t) {
    if (t->ne[2] < 3 || ggml_n_dims(t) < 3)
        return std::unexpected(inference_failed(fmt::format(msg::kTooFewChannels, tensor::shape_text(tensor::shape_of(t)))));
    auto values = tensor::read_f32(t);
    if (!values) return std::unexpected(inference_failed(values.error()));
    size_t w = size_t(t->ne[0]), h = size_t(t->ne[1]), plane = w * h;
    codecs::Rgb img{uint32_t(w), uint32_t(h), std::vector<uint8_t>(plane * 3)};
    // The first three planes of batch item 0 lie at the front of the values, so further channels
    // and items are never reached.
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c) img.pixels[i * 3 + c] = to_level((*values)[c * plane + i], t->type);
    return img;
}

}  // namespace

// Interleaved bytes become planes: in a 2 × 1 picture the green of the second pixel moves from
// index 4 to index 3. Byte 0 gives -1 and 255 gives 1. `pixels` must hold width × height × 3
// bytes.
std::vector<float> rgb_to_chw(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
    size_t plane = size_t(width) * height;
    std::vector<float> out(plane * 3);
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c) out[c * plane + i] = float(pixels[i * 3 + c]) / 127.5f - 1.0f;
    return out;
}

Result<PictureTensor> load_image_tensor(const fs::path& path, uint32_t width, uint32_t height) {
    auto img = codecs::decode_rgb(path);
    if (!img) return std::unexpected(step_failed(msg::kImgOpen, img.error()));
    return as_tensor(codecs::resize(*img, width, height, codecs::Filter::lanczos3));
}

Result<PictureTensor> load_reference_image(const fs::path& path) {
    auto img = codecs::decode_rgb(path);
    if (!img) return std::unexpected(step_failed(msg::kRefImgOpen, img.error()));
    float s = float(kReferenceSide) / float(std::max(img->width, img->height));
    // The scale brings the longer side to kReferenceSide, enlarging small pictures too; the floor
    // of 1 keeps a very thin picture from losing a side to rounding.
    auto side = [&](uint32_t v) { return std::max<uint32_t>(uint32_t(std::round(float(v) * s)), 1); };
    uint32_t tw = side(img->width), th = side(img->height);
    if (img->width != tw || img->height != th) {
        codecs::Size fit = codecs::fit_within({img->width, img->height}, tw, th);
        *img = codecs::resize(*img, fit.width, fit.height, codecs::Filter::lanczos3);
    }
    codecs::Rgb canvas{kReferenceSide, kReferenceSide, std::vector<uint8_t>(size_t(kReferenceSide) * kReferenceSide * 3, 255)};
    // The min keeps the unsigned subtraction from wrapping. An odd remainder leaves its extra
    // pixel on the right or bottom.
    uint32_t left = (kReferenceSide - std::min(tw, kReferenceSide)) / 2;
    uint32_t top = (kReferenceSide - std::min(th, kReferenceSide)) / 2;
    // The margins come from the target sides but the picture has the size fit_within chose, so the
    // copy is clipped to both the picture and the canvas.
    uint32_t cols = std::min(img->width, kReferenceSide - left), rows = std::min(img->height, kReferenceSide - top);
    for (uint32_t y = 0; y < rows; ++y)
        std::copy_n(&img->pixels[size_t(y) * img->width * 3], size_t(cols) * 3,
                    &canvas.pixels[(size_t(top + y) * kReferenceSide + left) * 3]);
    return as_tensor(canvas);
}

Result<void> save_tensor_image(const ggml_tensor* t, const fs::path& path) {
    auto img = tensor_picture(t);
    if (!img) return std::unexpected(img.error());
    auto written = codecs::write_rgb(path, *img, {.no_replace = true});
    if (!written) return std::unexpected(inference_failed(written.error().text));
    return {};
}

fs::path output_picture_path(const fs::path& folder, uint64_t nanoseconds, std::string_view word) {
    return folder / fmt::format("{}_{}.{}", nanoseconds, word, "png");
}

Result<fs::path> save_output_picture(const ggml_tensor* t, const fs::path& folder, uint64_t nanoseconds,
                                     std::string_view word) {
    auto img = tensor_picture(t);
    if (!img) return std::unexpected(img.error());
    // A taken name moves on to the next nanosecond: with 1000 in use the picture goes to 1001. The
    // write itself reports the clash, so no separate existence check can go stale. Other write
    // errors end the loop.
    for (uint64_t ns = nanoseconds;; ++ns) {
        fs::path path = output_picture_path(folder, ns, word);
        auto written = codecs::write_rgb(path, *img, {.no_replace = true});
        if (written) return path;
        if (!written.error().name_taken) return std::unexpected(inference_failed(written.error().text));
    }
}

}  // namespace vx::plugins::image

// Picture files in and out: one table from a file's extension to its codec
// (stb_image, libjpeg-turbo, libwebp, libtiff, OpenEXR, giflib), the
// header-only size read, decoding to 8-bit RGB and encoding by extension.
// Every reader takes regular files only and refuses a picture above
// kMaxPixels or kMaxSide before it decodes a pixel. Failures are the codec's
// texts; callers add their own words.
#pragma once

#include "vx/file.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::image_codecs {

inline constexpr uint64_t kMaxPixels = 100'000'000;
inline constexpr uint32_t kMaxSide = 32768;

enum class Format { png, jpeg, bmp, tga, webp, tiff, exr, gif };

// The format a file name's extension names (case does not matter), if any.
std::optional<Format> format_of(const std::filesystem::path& path);
std::string_view format_name(Format f);

struct Size {
    uint32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// 8-bit RGB, row-major, three bytes a pixel.
struct Rgb {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// The width and height from the header of the format the extension names.
std::expected<Size, std::string> read_size(const std::filesystem::path& path);

// The whole picture as RGB: alpha is dropped (not composited), grey is spread
// over the three channels, an EXR's linear values are clamped to [0, 1].
std::expected<Rgb, std::string> decode_rgb(const std::filesystem::path& path);

// Writes `img` in the format the extension names (PNG, JPEG, BMP, TGA, WebP)
// through vx::write_file_atomic with `how`; an unknown extension fails before
// any file exists, and a failed write leaves no partial file.
struct WriteFailure {
    std::string text;
    bool name_taken = false;  // `how.no_replace` found the target there
};
std::expected<void, WriteFailure> write_rgb(const std::filesystem::path& path, const Rgb& img,
                                            const AtomicWrite& how = {});

}  // namespace vx::image_codecs

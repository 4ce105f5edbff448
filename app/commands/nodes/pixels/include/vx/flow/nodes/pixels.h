// 8-bit pixel buffers for the node operations that work on images in this
// process (character sheets, mask bounding boxes): decoding a file with its
// size checked from the header before any pixel is allocated, crops, copies
// and PNG output written through a temporary sibling. No resampling here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vx::app::flow::pixels {

// Row-major, `channels` bytes per pixel (4: RGBA, 1: grey).
struct Image {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<uint8_t> data;

    static Image filled(int width, int height, const uint8_t (&rgba)[4]);
    uint8_t* at(int x, int y) { return data.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
    const uint8_t* at(int x, int y) const {
        return data.data() + (static_cast<std::size_t>(y) * width + x) * channels;
    }
};

// Decoding refuses images above this many pixels (a small file can declare a
// huge picture); the text is "图片过大（{w}×{h}）".
inline constexpr uint64_t kMaxPixels = 100'000'000;

// Reads and decodes an image file (format from its bytes) as 8-bit RGBA.
// Failures are the reader's or decoder's text.
std::expected<Image, std::string> load_rgba(const std::filesystem::path& path);

// Grey by the luma weights 0.2126, 0.7152, 0.0722 (integer, rounded down);
// alpha dropped.
Image to_luma(const Image& rgba);

// The w × h part of `image` at (x, y); the caller keeps it inside the image.
Image crop(const Image& image, int x, int y, int w, int h);

// Copies `src` over `dst` with its top-left corner at (x, y): plain
// replacement, clipped to `dst`.
void copy_over(Image& dst, const Image& src, int x, int y);

// Encodes as PNG (RGBA for 4 channels) and writes it atomically; the failure
// is the system's text.
std::expected<void, std::string> write_png(const std::filesystem::path& path, const Image& image);

}  // namespace vx::app::flow::pixels

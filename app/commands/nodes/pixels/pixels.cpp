// Image decoding and PNG output on stb_image / stb_image_write (the Debian
// library), with the header read before decoding so that a picture too large
// for memory is refused, and the pixel helpers of pixels.h.
#include "vx/flow/nodes/pixels.h"

#include "vx/file.h"
#include "vx/flow/nodes/pixels_messages.h"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace vx::app::flow::pixels {

namespace {

// No image file of interest is larger; a bigger one is not read at all.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

// stb wants unsigned bytes while the file is held in a std::string. The pointer is only borrowed,
// so the string has to outlive the stb call.
const stbi_uc* bytes_of(const std::string& s) { return reinterpret_cast<const stbi_uc*>(s.data()); }

// The size a PNG declares in its IHDR chunk. stb refuses some oversized
// headers itself, but with a text that does not say why.
std::optional<std::pair<uint32_t, uint32_t>> png_declared_size(const std::string& b) {
    static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
    // 24 bytes reach to the end of the height field: signature 0–7, chunk length 8–11, type 12–15,
    // width 16–19, height 20–23. The size test comes first, so the reads below stay inside the
    // buffer. Other formats give nullopt and are left to stb's own header check.
    if (b.size() < 24 || b.compare(0, 8, kSignature, 8) != 0 || b.compare(12, 4, "IHDR") != 0) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        uint32_t v = 0;
        // PNG stores numbers big-endian: bytes 00 00 04 00 give 1024. Without the cast a byte from
        // 0x80 up could be sign-extended and set the upper bits of v.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    return std::pair{be32(16), be32(20)};
}

std::string failure_text() {
    const char* why = stbi_failure_reason();
    return why ? why : "unknown image error";
}

}  // namespace

Image Image::filled(int width, int height, const uint8_t (&rgba)[4]) {
    Image img;
    img.width = width;
    img.height = height;
    img.channels = 4;
    img.data.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < img.data.size(); i += 4) std::memcpy(img.data.data() + i, rgba, 4);
    return img;
}

std::expected<Image, std::string> load_rgba(const std::filesystem::path& path) {
    auto file = vx::read_file(path, kMaxFileBytes);
    if (!file) return std::unexpected(file.error().message());
    // stb takes the length as an int, so this guards the cast below should kMaxFileBytes be raised
    // past INT32_MAX.
    if (file->size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("file too large"));
    const int len = static_cast<int>(file->size());
    // The product is formed in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (auto declared = png_declared_size(*file);
        declared && static_cast<uint64_t>(declared->first) * declared->second > kMaxPixels)
        return std::unexpected(fmt::format(msg::kTooLarge, declared->first, declared->second));
    int w = 0, h = 0, comp = 0;
    // Reads the header without decoding pixels, which brings the other formats under the same
    // limit before memory is spent on them.
    if (!stbi_info_from_memory(bytes_of(*file), len, &w, &h, &comp)) return std::unexpected(failure_text());
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels)
        return std::unexpected(fmt::format(msg::kTooLarge, w, h));
    // The last argument asks for four channels whatever the file holds; comp only reports the
    // file's own count, so the copy below must multiply by 4. The deleter frees stb's buffer even
    // if that copy throws.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes_of(*file), len, &w, &h, &comp, 4),
                                                     stbi_image_free);
    if (!pixels) return std::unexpected(failure_text());
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 4;
    img.data.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 4);
    return img;
}

Image to_luma(const Image& rgba) {
    Image grey;
    grey.width = rgba.width;
    grey.height = rgba.height;
    grey.channels = 1;
    grey.data.resize(static_cast<std::size_t>(rgba.width) * rgba.height);
    for (std::size_t i = 0; i < grey.data.size(); ++i) {
        const uint8_t* p = rgba.data.data() + i * 4;
        // The weights add up to 10000, so white stays exactly 255 and the sum, at most 2550000,
        // fits 32 bits. Division truncates: pure red gives 54. Alpha is ignored.
        grey.data[i] = static_cast<uint8_t>((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
    }
    return grey;
}

// Does no clipping: the rectangle must lie within the image, which callers ensure beforehand.
Image crop(const Image& image, int x, int y, int w, int h) {
    Image out;
    out.width = w;
    out.height = h;
    out.channels = image.channels;
    out.data.resize(static_cast<std::size_t>(w) * h * image.channels);
    const std::size_t row = static_cast<std::size_t>(w) * image.channels;
    for (int r = 0; r < h; ++r) std::memcpy(out.at(0, r), image.at(x, y + r), row);
    return out;
}

// Copies only the overlap and replaces pixels without blending alpha. A 40 wide src at x = -10
// fills dst columns 0 to 29 from its own column 10 on. With no overlap or differing channel counts
// dst stays as it is.
void copy_over(Image& dst, const Image& src, int x, int y) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(dst.width, x + src.width), y1 = std::min(dst.height, y + src.height);
    if (x0 >= x1 || y0 >= y1 || src.channels != dst.channels) return;
    const std::size_t row = static_cast<std::size_t>(x1 - x0) * dst.channels;
    for (int r = y0; r < y1; ++r) std::memcpy(dst.at(x0, r), src.at(x0 - x, r - y), row);
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, const Image& image) {
    std::string png;
    auto sink = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    // The PNG is gathered in memory first, so an encoding failure leaves the path untouched.
    if (!stbi_write_png_to_func(sink, &png, image.width, image.height, image.channels, image.data.data(),
                                image.width * image.channels))
        return std::unexpected(std::string("PNG encoding failed"));
    vx::AtomicWrite how;
    how.sync = false;  // run artifacts: a crash loses the run anyway
    if (auto written = vx::write_file_atomic(path, png, how); !written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace vx::app::flow::pixels

// PNG files for the stand-in's image roles: a header, one IDAT of stored
// (uncompressed) deflate blocks, CRC-32 and Adler-32 computed here, so the
// stand-in needs no image library.
#include "standin.h"

#include "vx/file.h"

#include <array>
#include <string>

namespace vx::standin {

namespace {

// The table holds the CRC of each byte value and is built once, on the first call. The register
// starts with all bits set and is inverted at the end; "IEND" alone gives 0xAE426082.
uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Highest byte first, the order PNG and the zlib checksum use.
void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The length counts the data only, while the CRC covers type and data; IEND thus has length 0 but
// still a CRC over its four letters.
void chunk(std::string& out, std::string_view type, std::string_view data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    put32(out, crc32(body));
}

}  // namespace

bool write_png(const std::filesystem::path& file, uint32_t width, uint32_t height, uint64_t seed) {
    // Also guards the divisions by width and height below.
    if (width == 0 || height == 0) return false;
    std::string raw;  // filter byte 0, then RGB, per row
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) {
            // Only the seed's low byte shows: 42 and 298 draw the same picture.
            raw.push_back(static_cast<char>((x * 255 / width + seed) & 0xFF));
            raw.push_back(static_cast<char>((y * 255 / height) & 0xFF));
            raw.push_back(static_cast<char>(((x / 8 + y / 8) % 2) * 255));
        }
    }
    std::string z = "\x78\x01";
    for (std::size_t off = 0, n; off < raw.size(); off += n) {
        // A stored block's length field has 16 bits, so 150000 bytes split into 65535, 65535 and
        // 18930.
        n = std::min<std::size_t>(65535, raw.size() - off);
        z.push_back(off + n == raw.size() ? 1 : 0);  // the last block
        // Length and its complement go low byte first, unlike the numbers put32 writes.
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, off, n);
    }
    // Adler-32 runs over the unpacked rows, not the block headers. Reducing at each step keeps
    // both sums below 65521, so they fit the two halves of one 32-bit word.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // A list rather than a string literal, since the zeros would end a literal early.
    ihdr.append({8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    return vx::write_file_atomic(file, png, {.sync = false}).has_value();
}

std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::filesystem::path& file) {
    auto bytes = vx::read_file(file);
    // 24 bytes reach just past the height: signature 8, chunk length 4, type 4, width 4, height 4.
    // Nothing later is checked, so a file cut off after them still reports its size.
    if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes->compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    auto at = [&](std::size_t i) {
        uint32_t v = 0;
        // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the
        // higher bytes.
        for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>((*bytes)[i + k]);
        return v;
    };
    return std::pair{at(16), at(20)};
}

}  // namespace vx::standin

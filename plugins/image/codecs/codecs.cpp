// The extension table and the codecs behind it (JPEG pixels through
// libjpeg-turbo, its header through stb like the other stb formats). Every reader checks the file
// (regular, readable) and the declared size before it decodes; whole-file
// decodes work on the bytes read once through vx::read_file.
#include "vx/image_codecs/codecs.h"
#include "vx/ascii.h"
#include "vx/file.h"

#include "vx/image_codecs/codecs_messages.h"
#include "vx/log.h"
#include "vx/shared_library.h"
#include "vx/utf8.h"

#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfRgbaFile.h>
#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vx::image_codecs {

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

// One GiB. Besides bounding memory, this keeps the byte counts within int, which the stb calls
// below take.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;
constexpr std::size_t kHeaderBytes = std::size_t{1} << 20;  // enough for any header stb or WebP needs

struct Entry {
    std::string_view extension;
    Format format;
};
// format_of looks up the extension in lower case and without its dot, so new entries must be
// written that way. Several extensions may share a format.
constexpr std::array<Entry, 10> kTable = {{{"png", Format::png},
                                           {"jpg", Format::jpeg},
                                           {"jpeg", Format::jpeg},
                                           {"bmp", Format::bmp},
                                           {"tga", Format::tga},
                                           {"webp", Format::webp},
                                           {"tif", Format::tiff},
                                           {"tiff", Format::tiff},
                                           {"exr", Format::exr},
                                           {"gif", Format::gif}}};

// The codec libraries are opened when a picture of their format is first
// read or written (vx/shared_library.h); stb (small, also the pixel nodes')
// and OpenEXR are linked.
#define VX_JPEG_FUNCTIONS(X)                                                                        \
    X(jpeg_std_error) X(jpeg_CreateDecompress) X(jpeg_destroy_decompress) X(jpeg_mem_src)            \
    X(jpeg_read_header) X(jpeg_start_decompress) X(jpeg_read_scanlines) X(jpeg_finish_decompress)
// The decoder calls the library through this table, so a further libjpeg function has to be added
// to the list before it can be used there.
VX_LIBRARY_API(Jpeg, "libjpeg.so.62", VX_JPEG_FUNCTIONS);
// WebPFree belongs in the list because the encoder returns a buffer that the library itself must
// release.
#define VX_WEBP_FUNCTIONS(X) X(WebPGetInfo) X(WebPDecodeRGBInto) X(WebPEncodeLosslessRGB) X(WebPFree)
VX_LIBRARY_API(Webp, "libwebp.so.7", VX_WEBP_FUNCTIONS);
#define VX_TIFF_FUNCTIONS(X)                                                                         \
    X(TIFFClientOpen) X(TIFFClose) X(TIFFGetField) X(TIFFReadRGBAImageOriented) X(TIFFSetErrorHandler) \
    X(TIFFSetWarningHandler)
VX_LIBRARY_API(Tiff, "libtiff.so.6", VX_TIFF_FUNCTIONS);
#define VX_GIF_FUNCTIONS(X) \
    X(DGifOpen) X(DGifCloseFile) X(DGifSlurp) X(DGifSavedExtensionToGCB) X(GifErrorString)
VX_LIBRARY_API(Gif, "libgif.so.7", VX_GIF_FUNCTIONS);

std::string shown(const fs::path& p) { return vx::utf8::lossy(p.native()); }

std::expected<Format, std::string> format_or_fail(const fs::path& path) {
    if (auto f = format_of(path)) return *f;
    return std::unexpected(fmt::format(msg::kUnknownFormat, shown(path)));
}

// The status follows symbolic links, so a link to a picture passes, while a folder, pipe or device
// is refused before anything tries to read it.
std::expected<void, std::string> check_regular(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) return std::unexpected(fmt::format(msg::kCannotRead, shown(path), ec.message()));
    if (!fs::is_regular_file(st)) return std::unexpected(fmt::format(msg::kNotRegular, shown(path)));
    return {};
}

// Every size taken from a file passes through here before pixels are allocated. Callers widen
// signed sizes to 64 bits, so a negative one turns into a huge number and is refused.
std::expected<Size, std::string> within_limits(uint64_t w, uint64_t h) {
    // The sides are tested first, so the product is formed from two values already within the side
    // limit.
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
        return std::unexpected(fmt::format(msg::kTooLarge, w, h, kMaxPixels, kMaxSide));
    return Size{uint32_t(w), uint32_t(h)};
}

// The leading bytes a format's files start with (TGA has none).
bool signature_matches(Format f, std::string_view b) {
    switch (f) {
        case Format::png: return b.starts_with("\x89PNG\r\n\x1a\n");
        case Format::jpeg: return b.starts_with("\xff\xd8");
        case Format::bmp: return b.starts_with("BM");
        // The four bytes between "RIFF" and "WEBP" are the file's size and are not compared.
        case Format::webp: return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
        case Format::gif: return b.starts_with("GIF87a") || b.starts_with("GIF89a");
        // The sv suffix keeps the NUL bytes in the literal; a plain C string would end at the
        // first one, and "MM" alone would then match.
        case Format::tiff: return b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv);
        case Format::exr: return b.starts_with("\x76\x2f\x31\x01");
        // With no signature to test, a TGA is left to stb's own header checks.
        case Format::tga: return true;
    }
    return false;
}

std::string stb_reason() {
    const char* why = stbi_failure_reason();
    // stb names an unknown PNG chunk by its four type bytes, which may be NULs.
    return why && *why ? why : std::string(msg::kNoReason);
}

// Reads four bytes with the most significant first: 00 00 01 00 gives 256. The caller must make
// sure that at + 4 does not pass the end.
uint32_t be32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

// The size in a PNG's IHDR chunk, which stb refuses to report above its own
// limits; nothing when the chunk is not there.
std::optional<std::pair<uint64_t, uint64_t>> png_ihdr_size(std::string_view b) {
    // The signature takes 8 bytes, then the chunk's length 4 and its type 4, so the type is at 12,
    // the width at 16 and the height at 20. Those end at byte 24, the least the buffer must hold.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    return std::pair<uint64_t, uint64_t>{be32(b, 16), be32(b, 20)};
}

// Where a PNG's chunks run past the end of the file, if they do: the reason
// of a failed decode that stb words only by the garbage it read there.
std::optional<std::string> png_truncation(std::string_view b) {
    // The walk starts behind the 8-byte signature. Each chunk adds 12 bytes to its data: length,
    // type and checksum. An IHDR with 13 data bytes at offset 8 therefore leads to the next chunk
    // at 33.
    size_t at = 8;
    while (at + 12 <= b.size()) {
        const uint64_t len = be32(b, at);
        // Reaching the end chunk means the file was not cut short, so the failure has another
        // cause and stb's reason is used.
        if (b.substr(at + 4, 4) == "IEND") return std::nullopt;
        // The loop condition guarantees at + 12 <= size, so this subtraction cannot wrap, and a
        // huge length is caught without adding it to the offset.
        if (len > b.size() - at - 12) break;
        at += 12 + size_t(len);
    }
    return fmt::format(msg::kTruncated, at, b.size());
}

const stbi_uc* stb_bytes(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }

// --- TIFF over bytes in memory ----------------------------------------------

struct MemoryFile {
    // A view, not a copy: the picture's bytes must outlive the TIFF or GIF handle that reads
    // through it.
    std::string_view bytes;
    toff_t at = 0;
};
// Hands out what is left, up to n, and moves the position on. At or past the end it returns 0,
// which libtiff sees as a short read.
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemoryFile*>(h);
    toff_t left = m->at < m->bytes.size() ? m->bytes.size() - m->at : 0;
    tsize_t take = std::min<tsize_t>(n, static_cast<tsize_t>(left));
    std::memcpy(buf, m->bytes.data() + m->at, static_cast<size_t>(take));
    m->at += static_cast<toff_t>(take);
    return take;
}
// The source is read-only, so any write is reported as failed.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
// The position may be set beyond the end without an error here; the next read then yields nothing.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
    m->at = base + off;
    return m->at;
}
// There is nothing to release, since the bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Zero tells libtiff that the file cannot be mapped, so it fetches data through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff's error handler is set for the whole process and gets no handle to the caller. Keeping
// the text per thread stops parallel decodes from mixing up their messages.
std::string& tiff_last_error() {
    thread_local std::string text;
    return text;
}
// Keeps the latest error, replacing an earlier one; text beyond 511 characters is cut off.
void tiff_error(const char* module, const char* fmt_, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt_, ap);
    tiff_last_error() = module ? fmt::format("{}: {}", module, buf) : buf;
}
void tiff_quiet(const char*, const char*, va_list) {}

using TiffPtr = std::unique_ptr<TIFF, decltype(Tiff::TIFFClose)>;
// The handle keeps a pointer to m, so m must stay in place until the returned pointer is
// destroyed. Callers declare m first, which makes it go last.
std::expected<TiffPtr, std::string> open_tiff(MemoryFile& m) {
    const auto& lib = vx::library_api<Tiff>();
    if (!lib) return std::unexpected(lib.error());
    // The handlers are set before the open because reading the directory can already report
    // errors.
    lib->TIFFSetErrorHandler(tiff_error);
    lib->TIFFSetWarningHandler(tiff_quiet);
    // This text stands when the open fails without calling the error handler, and it also clears a
    // message left by an earlier picture on this thread.
    tiff_last_error() = "unreadable TIFF directory";
    // The "m" in the mode turns off memory mapping, in line with tiff_map. The name "picture" is
    // there for libtiff's messages.
    TiffPtr t(lib->TIFFClientOpen("picture", "rm", &m, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap),
              lib->TIFFClose);
    if (!t) return std::unexpected(tiff_last_error());
    return t;
}
std::expected<Size, std::string> tiff_size_of(TIFF* t) {
    // The library is dereferenced without a check because an open TIFF handle can exist only after
    // open_tiff has loaded it.
    const Tiff& lib = *vx::library_api<Tiff>();
    uint32_t w = 0, h = 0;
    if (!lib.TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !lib.TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return std::unexpected(std::string("no image size in the TIFF directory"));
    return within_limits(w, h);
}

// --- EXR over bytes in memory -----------------------------------------------

class MemoryStream final : public Imf::IStream {
public:
    explicit MemoryStream(std::string_view b) : Imf::IStream("picture"), b_(b) {}
    // OpenEXR expects either all n bytes or an exception. The result says whether more data
    // follows, so a read that ends exactly at the last byte succeeds and returns false.
    bool read(char c[], int n) override {
        if (n < 0 || at_ + uint64_t(n) > b_.size()) throw std::runtime_error("unexpected end of the EXR file");
        std::memcpy(c, b_.data() + at_, size_t(n));
        at_ += uint64_t(n);
        return at_ < b_.size();
    }
    uint64_t tellg() override { return at_; }
    // The position is not checked here; a read from beyond the end throws.
    void seekg(uint64_t pos) override { at_ = pos; }

private:
    std::string_view b_;
    uint64_t at_ = 0;
};

// --- GIF over bytes in memory -----------------------------------------------

int gif_read(GifFileType* g, GifByteType* buf, int n) {
    // UserData is the pointer given to DGifOpen, here the MemoryFile.
    auto* m = static_cast<MemoryFile*>(g->UserData);
    size_t left = m->at < m->bytes.size() ? m->bytes.size() - m->at : 0;
    // A negative request counts as zero, since it would become a huge number once converted to
    // size_t.
    size_t take = std::min<size_t>(size_t(std::max(n, 0)), left);
    std::memcpy(buf, m->bytes.data() + m->at, take);
    m->at += take;
    return int(take);
}
// Lets GifPtr close the file on every return path. The library is already loaded whenever a handle
// exists, and an error on closing is dropped.
struct GifCloser {
    void operator()(GifFileType* g) const {
        int err = 0;
        vx::library_api<Gif>()->DGifCloseFile(g, &err);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;
// giflib returns null for a code it does not know; the caller's text is used then.
std::string gif_error(const Gif& lib, int err, const char* otherwise) {
    const char* text = lib.GifErrorString(err);
    return text ? text : otherwise;
}
// As with TIFF, giflib keeps the pointer to m, which must outlive the returned handle.
std::expected<GifPtr, std::string> open_gif(MemoryFile& m) {
    const auto& lib = vx::library_api<Gif>();
    if (!lib) return std::unexpected(lib.error());
    int err = 0;
    GifFileType* g = lib->DGifOpen(&m, gif_read, &err);
    if (!g) return std::unexpected(gif_error(*lib, err, "unreadable GIF"));
    return GifPtr(g);
}

// --- size from the header ---------------------------------------------------

std::expected<Size, std::string> size_from_bytes(Format f, std::string_view b) {
    // The extension picked the format, so a WebP file renamed to .png stops here with a clear
    // message instead of an odd decoder error.
    if (!signature_matches(f, b)) return std::unexpected(fmt::format(msg::kSignatureMismatch, format_name(f)));
    switch (f) {
        case Format::png:
            // An oversized PNG is refused here with the limits message, before stb can refuse it
            // in its own words. A PNG without a readable IHDR goes on to stb, which gives the
            // reason.
            if (auto s = png_ihdr_size(b))
                if (auto ok = within_limits(s->first, s->second); !ok) return ok;
            [[fallthrough]];
        case Format::jpeg:
        case Format::bmp:
        case Format::tga: {
            int w = 0, h = 0, c = 0;
            if (!stbi_info_from_memory(stb_bytes(b), int(b.size()), &w, &h, &c)) return std::unexpected(stb_reason());
            return within_limits(uint64_t(w), uint64_t(h));
        }
        case Format::webp: {
            const auto& lib = vx::library_api<Webp>();
            if (!lib) return std::unexpected(lib.error());
            int w = 0, h = 0;
            if (!lib->WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &h))
                return std::unexpected(std::string("invalid WebP header"));
            return within_limits(uint64_t(w), uint64_t(h));
        }
        case Format::tiff: {
            MemoryFile m{b};
            auto t = open_tiff(m);
            if (!t) return std::unexpected(t.error());
            return tiff_size_of(t->get());
        }
        case Format::exr: {
            // OpenEXR reports damaged files by exceptions; they are turned into error text here
            // and do not leave the function.
            try {
                MemoryStream s(b);
                Imf::InputFile in(s);
                auto dw = in.header().dataWindow();
                // The data window includes both of its ends, so 0 to 1919 is 1920 pixels wide.
                // Widening to 64 bits first avoids overflow at extreme coordinates, and an
                // inverted window becomes a huge number that within_limits refuses.
                return within_limits(uint64_t(int64_t(dw.max.x) - dw.min.x + 1), uint64_t(int64_t(dw.max.y) - dw.min.y + 1));
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        }
        case Format::gif: {
            MemoryFile m{b};
            auto g = open_gif(m);
            if (!g) return std::unexpected(g.error());
            // This is the logical screen, not the first frame, which may be smaller; decode_gif
            // fills a picture of this size.
            return within_limits(uint64_t((*g)->SWidth), uint64_t((*g)->SHeight));
        }
    }
    return std::unexpected(std::string("unknown format"));
}

// --- whole decodes ----------------------------------------------------------

Rgb blank(Size s) { return {s.width, s.height, std::vector<uint8_t>(size_t(s.width) * s.height * 3)}; }

// Asks stb for three channels, so grey is expanded and alpha is dropped.
std::expected<Rgb, std::string> decode_stb(Format f, std::string_view b, Size s) {
    int w = 0, h = 0, c = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(stbi_load_from_memory(stb_bytes(b), int(b.size()), &w, &h, &c, 3),
                                                            &stbi_image_free);
    if (!px) {
        // For a PNG, a cut-off file is looked for first, as that says more than stb's text.
        if (f == Format::png)
            if (auto cut = png_truncation(b)) return std::unexpected(std::move(*cut));
        return std::unexpected(stb_reason());
    }
    Rgb out = blank(s);
    // The length comes from s, not from w and h, so s must be the size that stb reported for these
    // same bytes.
    std::memcpy(out.pixels.data(), px.get(), out.pixels.size());
    return out;
}

// JPEG through libjpeg-turbo (several times stb's speed on large photos).
// Between setjmp and the error's longjmp only plain C objects live here.
struct JpegError {
    // Must stay the first member: the callbacks get a pointer to mgr and cast it back to
    // JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];  // the first warning ("Premature end of JPEG file", ...), or ""
};
// libjpeg requires that its error exit does not return. The message is formatted first, while the
// decoder's state is still there, and the jump then lands in jpeg_into.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->text);
    std::longjmp(e->jump, 1);
}
// Level -1 is a warning (corrupt or truncated data the decoder filled in);
// the others are trace lines.
void jpeg_message(j_common_ptr c, int level) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    // The first warning is kept because later ones are often consequences of it. The empty first
    // byte marks the text as unset, so it must be cleared before decoding starts.
    if (level < 0 && !e->warning[0]) (*c->err->format_message)(c, e->warning);
}

// Decodes into out, which must hold width * height * 3 bytes. On false, why holds the reason; on
// true, warning holds the first warning or is empty. Both buffers need JMSG_LENGTH_MAX bytes.
bool jpeg_into(const Jpeg& lib, std::string_view b, Size s, uint8_t* out, char* why, char* warning) {
    jpeg_decompress_struct d;
    JpegError err;
    d.err = lib.jpeg_std_error(&err.mgr);
    // The two overrides must follow jpeg_std_error, which fills in all the handlers, including an
    // error exit that ends the process.
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    err.warning[0] = '\0';
    // The first pass returns 0 and goes on; a jump from jpeg_fail comes back here with 1. The
    // target must be set before the first call that can fail.
    if (setjmp(err.jump)) {
        std::snprintf(why, JMSG_LENGTH_MAX, "%s", err.text);
        lib.jpeg_destroy_decompress(&d);
        return false;
    }
    // Called directly because jpeg_create_decompress is a macro around it, with no symbol to look
    // up in the library.
    lib.jpeg_CreateDecompress(&d, JPEG_LIB_VERSION, sizeof d);
    // The decoder reads straight from b, which must stay valid until the decompressor is
    // destroyed.
    lib.jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
    lib.jpeg_read_header(&d, TRUE);
    // Belongs between these two calls: reading the header sets the default output colour space,
    // and starting the decoder fixes it. Grey pictures are expanded to three channels this way.
    d.out_color_space = JCS_RGB;
    lib.jpeg_start_decompress(&d);
    // The output buffer was sized from s, so any other layout would make the rows below run past
    // it or land in the wrong place.
    if (d.output_width != s.width || d.output_height != s.height || d.output_components != 3) {
        std::snprintf(why, JMSG_LENGTH_MAX, "unexpected JPEG layout");
        lib.jpeg_destroy_decompress(&d);
        return false;
    }
    // Each call moves output_scanline on, which gives the next row's address: with a width of 100,
    // row 2 starts at byte 600.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out + size_t(d.output_scanline) * s.width * 3;
        lib.jpeg_read_scanlines(&d, &row, 1);
    }
    lib.jpeg_finish_decompress(&d);
    lib.jpeg_destroy_decompress(&d);
    std::snprintf(warning, JMSG_LENGTH_MAX, "%s", err.warning);
    return true;
}

std::expected<Rgb, std::string> decode_jpeg(std::string_view b, Size s, const fs::path& path) {
    const auto& lib = vx::library_api<Jpeg>();
    if (!lib) return std::unexpected(lib.error());
    // The vector lives here and not in jpeg_into, since a longjmp must not skip a C++ destructor.
    Rgb out = blank(s);
    char why[JMSG_LENGTH_MAX] = {}, warning[JMSG_LENGTH_MAX] = {};
    if (!jpeg_into(*lib, b, s, out.pixels.data(), why, warning)) return std::unexpected(std::string(why));
    // A damaged file that could still be decoded is returned as a success; the log line is the
    // sole trace of the warning.
    if (warning[0]) VX_WARN("vexlume::image", msg::kDecodeWarning, format_name(Format::jpeg), shown(path), warning);
    return out;
}

std::expected<Rgb, std::string> decode_webp(std::string_view b, Size s) {
    const auto& lib = vx::library_api<Webp>();
    if (!lib) return std::unexpected(lib.error());
    Rgb out = blank(s);
    // WebP writes into our buffer directly. It gets the buffer's size and a row stride without
    // padding, and refuses if the picture does not fit. Alpha is dropped.
    if (!lib->WebPDecodeRGBInto(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out.pixels.data(),
                                out.pixels.size(), int(s.width) * 3))
        return std::unexpected(std::string("invalid WebP data"));
    return out;
}

std::expected<Rgb, std::string> decode_tiff(std::string_view b, Size s) {
    MemoryFile m{b};
    auto t = open_tiff(m);
    if (!t) return std::unexpected(t.error());
    std::vector<uint32_t> rgba(size_t(s.width) * s.height);
    const Tiff& lib = *vx::library_api<Tiff>();
    // Top-left orientation puts the first row at the top, where libtiff's plain call starts at the
    // bottom. The final 0 lets it go on after a decoding error, so a damaged file may give a
    // partial picture.
    if (!lib.TIFFReadRGBAImageOriented(t->get(), s.width, s.height, rgba.data(), ORIENTATION_TOPLEFT, 0))
        return std::unexpected(tiff_last_error());
    Rgb out = blank(s);
    // Each 32-bit pixel packs four channels; the macros take out three and alpha is left behind.
    for (size_t i = 0; i < rgba.size(); ++i) {
        out.pixels[i * 3] = uint8_t(TIFFGetR(rgba[i]));
        out.pixels[i * 3 + 1] = uint8_t(TIFFGetG(rgba[i]));
        out.pixels[i * 3 + 2] = uint8_t(TIFFGetB(rgba[i]));
    }
    return out;
}

uint8_t linear_to_byte(float v) {
    // Written as a negation so that NaN, for which every comparison is false, also becomes 0.
    if (!(v > 0)) return 0;
    // Values above 1 are cut to white, and no gamma curve is applied: 0.5 gives 127.5, rounded to
    // 128.
    return uint8_t(std::lround(std::min(v, 1.0f) * 255.0f));
}

std::expected<Rgb, std::string> decode_exr(std::string_view b, Size s) {
    try {
        MemoryStream stream(b);
        Imf::RgbaInputFile in(stream);
        auto dw = in.dataWindow();
        Imf::Array2D<Imf::Rgba> px(s.height, s.width);
        // OpenEXR addresses pixels by their window coordinates, so the base is moved back by the
        // window's origin. With an origin of (10, 5) and a width of 100 it moves back by 10 + 500,
        // and pixel (10, 5) lands on the first element.
        in.setFrameBuffer(&px[0][0] - dw.min.x - size_t(dw.min.y) * s.width, 1, s.width);
        // Both row numbers are inclusive, like the data window.
        in.readPixels(dw.min.y, dw.max.y);
        Rgb out = blank(s);
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                uint8_t* o = &out.pixels[(size_t(y) * s.width + x) * 3];
                o[0] = linear_to_byte(px[y][x].r);
                o[1] = linear_to_byte(px[y][x].g);
                o[2] = linear_to_byte(px[y][x].b);
            }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The first frame on the logical screen; transparent and uncovered pixels black.
std::expected<Rgb, std::string> decode_gif(std::string_view b, Size s) {
    MemoryFile m{b};
    auto g = open_gif(m);
    if (!g) return std::unexpected(g.error());
    const Gif& lib = *vx::library_api<Gif>();
    GifFileType* gif = g->get();
    // DGifSlurp reads the whole file, so damage in a later frame also fails the decode, although
    // just the first frame is used.
    if (lib.DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1)
        return std::unexpected(gif_error(lib, gif->Error, "no frame"));
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own colour map takes precedence over the one shared by the file.
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (!map) return std::unexpected(std::string("GIF without a colour map"));
    // -1 matches no colour index, so a frame without a graphics control block has no transparent
    // colour.
    int transparent = -1;
    GraphicsControlBlock gcb;
    if (lib.DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    Rgb out = blank(s);
    const GifImageDesc& d = frame.ImageDesc;
    for (int y = 0; y < d.Height; ++y)
        for (int x = 0; x < d.Width; ++x) {
            int cx = d.Left + x, cy = d.Top + y;
            // A frame may reach beyond the logical screen; those pixels are skipped, as the output
            // covers the screen alone.
            if (cx < 0 || cy < 0 || uint32_t(cx) >= s.width || uint32_t(cy) >= s.height) continue;
            int index = frame.RasterBits[size_t(y) * d.Width + x];
            // A skipped pixel keeps the zero from blank. Indexes beyond the colour map are skipped
            // too, since reading their colour would pass the end of the map.
            if (index == transparent || index >= map->ColorCount) continue;
            uint8_t* o = &out.pixels[(size_t(cy) * s.width + cx) * 3];
            o[0] = map->Colors[index].Red;
            o[1] = map->Colors[index].Green;
            o[2] = map->Colors[index].Blue;
        }
    return out;
}

// stb hands over the encoded file in pieces, which are collected in the string passed as context.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

}  // namespace

// "A.JPG" gives JPEG. A name without an extension, one ending in a bare dot, and ".png" itself,
// which counts as a name without an extension, all give nothing.
std::optional<Format> format_of(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    ext = vx::ascii_lower(ext);
    for (const auto& e : kTable)
        if (e.extension == ext) return e.format;
    return std::nullopt;
}

std::string_view format_name(Format f) {
    switch (f) {
        case Format::png: return "PNG";
        case Format::jpeg: return "JPEG";
        case Format::bmp: return "BMP";
        case Format::tga: return "TGA";
        case Format::webp: return "WebP";
        case Format::tiff: return "TIFF";
        case Format::exr: return "OpenEXR";
        case Format::gif: return "GIF";
    }
    return "?";
}

// Reads no more than the header's share of the file where the format allows it, so asking for the
// size of a large picture stays cheap.
std::expected<Size, std::string> read_size(const fs::path& path) {
    auto format = format_or_fail(path);
    if (!format) return std::unexpected(format.error());
    if (auto ok = check_regular(path); !ok) return std::unexpected(ok.error());
    std::string head;
    if (*format == Format::tiff || *format == Format::exr) {
        // Their directory or header may lie anywhere in the file.
        auto whole = vx::read_file(path, kMaxFileBytes);
        if (!whole) return std::unexpected(fmt::format(msg::kCannotRead, shown(path), whole.error().message()));
        head = std::move(*whole);
    } else {
        auto file = vx::open_regular(path);
        if (!file) return std::unexpected(fmt::format(msg::kCannotRead, shown(path), file.error().message()));
        head.resize(kHeaderBytes);
        ssize_t n;
        // A read broken off by a signal is tried again. A short file simply returns fewer bytes.
        do n = ::read(file->fd.get(), head.data(), head.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(fmt::format(msg::kCannotRead, shown(path), std::strerror(errno)));
        // The buffer is cut to what was read, so the parsers do not take the zero fill for file
        // contents.
        head.resize(size_t(n));
    }
    auto size = size_from_bytes(*format, head);
    if (!size) return std::unexpected(fmt::format(msg::kBadHeader, shown(path), format_name(*format), size.error()));
    return size;
}

// The size is checked from the same bytes that are then decoded, so no pixel buffer is allocated
// for a picture beyond the limits, and the decoders can rely on that size.
std::expected<Rgb, std::string> decode_rgb(const fs::path& path) {
    auto format = format_or_fail(path);
    if (!format) return std::unexpected(format.error());
    if (auto ok = check_regular(path); !ok) return std::unexpected(ok.error());
    auto bytes = vx::read_file(path, kMaxFileBytes);
    if (!bytes) return std::unexpected(fmt::format(msg::kCannotRead, shown(path), bytes.error().message()));
    auto size = size_from_bytes(*format, *bytes);
    if (!size) return std::unexpected(fmt::format(msg::kBadHeader, shown(path), format_name(*format), size.error()));
    std::expected<Rgb, std::string> out;
    switch (*format) {
        case Format::png:
        case Format::bmp:
        case Format::tga: out = decode_stb(*format, *bytes, *size); break;
        case Format::jpeg: out = decode_jpeg(*bytes, *size, path); break;
        case Format::webp: out = decode_webp(*bytes, *size); break;
        case Format::tiff: out = decode_tiff(*bytes, *size); break;
        case Format::exr: out = decode_exr(*bytes, *size); break;
        case Format::gif: out = decode_gif(*bytes, *size); break;
    }
    // The decoders return a bare reason; the format and the path are added here in one place, with
    // a stock text if the reason is empty.
    if (!out)
        return std::unexpected(fmt::format(msg::kDecodeFailed, format_name(*format), shown(path),
                                           out.error().empty() ? msg::kNoReason : std::string_view(out.error())));
    return out;
}

std::expected<void, WriteFailure> write_rgb(const fs::path& path, const Rgb& img, const AtomicWrite& how) {
    // taken is set for one failure alone, a name that already exists, so that a caller can tell it
    // from the rest without reading the text.
    auto fail = [](std::string text, bool taken = false) { return std::unexpected(WriteFailure{std::move(text), taken}); };
    auto format = format_or_fail(path);
    if (!format) return fail(format.error());
    // The encoders read width * height * 3 bytes, so a shorter buffer must be refused; a longer
    // one is accepted and its tail ignored.
    if (img.pixels.size() < size_t(img.width) * img.height * 3 || img.width == 0 || img.height == 0)
        return fail(fmt::format(msg::kBadBuffer, img.pixels.size(), img.width, img.height));
    std::string bytes;
    int w = int(img.width), h = int(img.height), ok = 0;
    switch (*format) {
        // The last argument is the row stride, rows being packed without padding.
        case Format::png: ok = stbi_write_png_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data(), w * 3); break;
        // Here the last argument is the JPEG quality out of 100, not a stride.
        case Format::jpeg: ok = stbi_write_jpg_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data(), 95); break;
        case Format::bmp: ok = stbi_write_bmp_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data()); break;
        case Format::tga: ok = stbi_write_tga_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data()); break;
        case Format::webp: {
            const auto& lib = vx::library_api<Webp>();
            if (!lib) return fail(fmt::format(msg::kCannotWrite, shown(path), lib.error()));
            uint8_t* out = nullptr;
            size_t n = lib->WebPEncodeLosslessRGB(img.pixels.data(), w, h, w * 3, &out);
            // The bytes are copied before the library's buffer is freed. A length of 0 is WebP's
            // sign of failure.
            if (n) bytes.assign(reinterpret_cast<const char*>(out), n);
            lib->WebPFree(out);
            ok = n != 0;
            break;
        }
        // These formats can be read but not written, so the call fails before the path is touched.
        case Format::tiff:
        case Format::exr:
        case Format::gif: return fail(fmt::format(msg::kNoEncoder, format_name(*format)));
    }
    if (!ok) return fail(fmt::format(msg::kEncodeFailed, format_name(*format), shown(path)));
    // The picture is fully encoded in memory by now, so a failed encode leaves an existing file at
    // the path as it was.
    if (auto written = vx::write_file_atomic(path, bytes, how); !written) {
        if (written.error() == std::errc::file_exists) return fail(fmt::format(msg::kNameTaken, shown(path)), true);
        return fail(fmt::format(msg::kCannotWrite, shown(path), written.error().message()));
    }
    return {};
}

}  // namespace vx::image_codecs

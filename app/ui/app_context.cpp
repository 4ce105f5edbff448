// The application context's fixed values, the asset table's look-up and
// fall-back rules, content types, brotli, and the drawn window icon. Assets
// are decompressed on every request; nothing is cached.
#include "vx/ui/app_context.h"

#include "vx/http/mime.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "vx/update/update.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vx::app::ui {

namespace {

// A rounded square with a vertical gradient: the default window icon.
std::vector<std::uint8_t> draw_icon(int size) {
    // Four bytes a pixel, all zero and so transparent. The cast comes first so that the product is
    // computed in size_t and not in int.
    std::vector<std::uint8_t> px(static_cast<size_t>(size) * size * 4, 0);
    const double r = size * 0.18, lo = 0, hi = size - 1;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // The nearest point of the square inset by r on each side; inside that square it is
            // the pixel itself and the distance is 0. std::clamp needs its low bound not above its
            // high one, so size must be at least 2.
            double cx = std::clamp<double>(x, lo + r, hi - r), cy = std::clamp<double>(y, lo + r, hi - r);
            double d = std::hypot(x - cx, y - cy);
            // Fades over one pixel around the radius. At size 100, r is 18: pixel (0,0) lies about
            // 25.5 from (18,18) and gets 0, pixel (0,50) lies exactly 18 away and gets 0.5, stored
            // as 127.
            double alpha = std::clamp(r - d + 0.5, 0.0, 1.0);
            // Stays below 1, so the three colours keep within a byte. They are not multiplied by
            // alpha.
            double t = static_cast<double>(y) / size;
            std::uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
            p[0] = static_cast<std::uint8_t>(40 + 60 * t);
            p[1] = static_cast<std::uint8_t>(90 + 80 * t);
            p[2] = static_cast<std::uint8_t>(200 - 40 * t);
            p[3] = static_cast<std::uint8_t>(255 * alpha);
        }
    return px;
}

}  // namespace

// Keeps a view of the assets, so they must outlive the table. The trailing () zeroes one flag per
// asset, and zero means not checked yet.
AssetTable::AssetTable(std::span<const EmbeddedAsset> assets)
    : assets_(assets), intact_(new std::atomic<uint8_t>[assets.size()]()) {}

// The asset must be an element of this table, because its address gives the flag's index. The flag
// becomes 1 for good and 2 for broken, so the trial decompression is normally done once. Two
// threads may both do it, but they store the same answer, and as the flag guards no other data,
// relaxed order is enough.
bool AssetTable::intact(const EmbeddedAsset& asset) const {
    std::atomic<uint8_t>& known = intact_[static_cast<size_t>(&asset - assets_.data())];
    if (uint8_t k = known.load(std::memory_order_relaxed)) return k == 1;
    const bool ok = brotli_decompress(asset.brotli).has_value();
    known.store(ok ? 1 : 2, std::memory_order_relaxed);
    return ok;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    auto it = std::find_if(assets_.begin(), assets_.end(), [&](const EmbeddedAsset& a) { return a.path == key; });
    return it == assets_.end() ? nullptr : &*it;
}

// Takes the exact key with none of resolve's fall-backs. An unknown key and data that does not
// decompress both give nullopt.
std::optional<std::string> AssetTable::get(std::string_view key) const {
    const EmbeddedAsset* asset = find(key);
    if (!asset) return std::nullopt;
    return brotli_decompress(asset->brotli);
}

// For "settings" it tries "/settings", "/settings.html", "/settings/index.html" and then
// "/index.html", so an unknown path still gets the application's page. A broken asset is passed
// over as if it were absent; null means that even "/index.html" is missing or broken.
const EmbeddedAsset* AssetTable::resolve(std::string_view path) const {
    std::string key = path.empty() ? std::string("/index.html") : std::string(path);
    if (!key.starts_with('/')) key.insert(key.begin(), '/');
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (const EmbeddedAsset* a = find(candidate); a && intact(*a))
            return a;
    return nullptr;
}

// script-src has no 'unsafe-inline', so an inline script in the page would not run, while inline
// styles do. A new kind of source, such as a remote image, needs its directive widened here.
std::string_view page_csp() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; "
           "frame-src 'self' blob: data:; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
           "form-action 'self'; frame-ancestors 'none'";
}

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
    AppContext ctx;
    ctx.assets = AssetTable(assets);
    ctx.csp = std::string(page_csp());
    ctx.updater = Json::object();
    // The configured updater: an unconfigured build shows no endpoint and no key.
    const auto configured = update::configured_updater();
    ctx.updater["dangerousInsecureTransportProtocol"] = configured.endpoint.starts_with("http://");
    ctx.updater["endpoints"] =
        configured.endpoint.empty() ? Json::array() : Json::array({configured.endpoint});
    ctx.updater["pubkey"] = configured.pubkey;
    ctx.updater["windows"] = Json{{"installMode", "passive"}};
    ctx.icon_rgba = draw_icon(ctx.icon_size);
    return ctx;
}

// The name is cut off first so that a dot in a folder does not count: "a.b/readme" has no
// extension and asks for the type of an empty one. Both slash kinds separate.
std::string_view mime_for_path(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return http::mime_type(dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1));
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 65536> buf;
    size_t avail_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    BrotliDecoderResult r;
    // All the input is offered at once, so the loop repeats only while the output overfills the 64
    // KiB buffer. A request for more input therefore means a truncated stream, and ends the loop
    // as a failure.
    do {
        size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Bytes left after the end of the stream count as damage too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

std::string brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    // Goes in as the room available and comes back as the length written, to which the string is
    // then cut.
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

}  // namespace vx::app::ui

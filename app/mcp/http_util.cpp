// The MCP server's HTTP utilities (vx/mcp/http_util.h).
#include "vx/mcp/http_util.h"

#include "vx/clock.h"
#include "vx/http/mime.h"
#include "vx/http/server.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace fs = std::filesystem;

namespace vx::mcp {

namespace {

// The text after the last "." of a file name, unless that dot is its first
// character (a hidden name) or the name is "..".
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // A name ending in a dot, such as "clip.", leaves an empty extension and counts as having
    // none, as does one whose extension bytes are not valid UTF-8.
    if (ext.empty() || !utf8::valid(ext)) return std::nullopt;
    return ascii_lower(ext);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    // The result is dereferenced without a check, so this relies on the keep mode yielding a value
    // even for a malformed escape.
    return utf8::lossy(*http::percent_decode(text, false, http::BrokenEscape::keep));
}

std::string percent_encode_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The shift and mask below need an unsigned value: byte 0xE9 gives indexes 14 and 9, so
        // "%E9", while a negative char would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string_view mime_for_extension(const fs::path& path) {
    const auto ext = extension_of(path);
    return http::mime_type(ext.value_or(""), http::MimeSet::agents);
}

std::string make_etag(std::uint64_t size, fs::file_time_type modified) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
            .count();
    // The quotes are part of the tag. Times before 1970 count as 0, so a 10-byte file from 1969
    // gets "10-0" in quotes.
    return fmt::format("\"{}-{}\"", size, secs < 0 ? 0 : secs);
}

std::optional<std::string_view> upload_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kAllowed = {"png", "jpg", "jpeg", "webp", "gif", "mp4",
                                                                  "mov", "webm", "wav", "mp3", "flac", "m4a"};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    const std::string ext = ascii_lower(name.substr(dot + 1));
    // Returns the table's own entry, whose static storage outlives the call; a view of the local
    // ext would dangle.
    for (auto a : kAllowed)
        if (a == ext) return a;
    return std::nullopt;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    // The position in the error is one-based and counts skipped white space too.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        else if (c == '=') break;
        else return std::unexpected(fmt::format(msg::kNotBase64, i + 1));
        // Old bits shift out at the top harmlessly, since only the low count bits are still
        // pending. For "TW", 19 and 22 combine to 1238 with count 12; shifting right by 4 gives
        // 77, "M", and 4 bits stay for the next byte.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Fewer than 8 leftover bits are dropped, so "TQ" and "TQ==" both decode to "M". Text after
    // the first "=" is never examined.
    return out;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        vx::real_clock().system_now().time_since_epoch())
                        .count();
    // Clamped before the cast, as a negative count would wrap to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string display_path(const fs::path& path) {
    std::error_code ec;
    // Resolving fails for a path that does not exist; the error code form avoids a filesystem
    // exception, and the path is then shown as given.
    fs::path canonical = fs::canonical(path, ec);
    std::string text = utf8::lossy((ec ? path : canonical).string());
    // Drops the four-character Windows verbatim prefix, so "\\?\C:\a" is shown as "C:\a".
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

}  // namespace vx::mcp

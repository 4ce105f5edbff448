// The MCP server's HTTP utilities (vx/mcp/http_util.h).
#include "vx/mcp/http_util.h"

#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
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
    if (ext.empty() || !utf8::valid(ext)) return std::nullopt;
    return ascii_lower(ext);
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        const auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8::lossy(bytes);
}

std::string percent_encode_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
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
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
        {"gif", "image/gif"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"}, {"flac", "audio/flac"}, {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"}, {"srt", "text/plain; charset=utf-8"},
        {"", "application/octet-stream"},
    }};
    const auto ext = extension_of(path);
    if (ext)
        for (const auto& [e, type] : kTypes)
            if (!e.empty() && e == *ext) return type;
    return "application/octet-stream";
}

ByteRange parse_range_header(const std::optional<std::string>& header, std::uint64_t size) {
    if (!header) return {};
    std::string_view h = paths::trim_white_space(*header);
    if (!h.starts_with("bytes=")) return {};
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return {};
    const auto dash = h.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view start_text = paths::trim_white_space(h.substr(0, dash));
    const std::string_view end_text = paths::trim_white_space(h.substr(dash + 1));
    if (size == 0) return {ByteRange::Unsatisfiable};
    if (start_text.empty()) {
        if (end_text.empty() || end_text == "+" || end_text == "-") return {};
        const auto n = parse_unsigned(end_text);
        if (!n) return {};
        if (*n == 0) return {ByteRange::Unsatisfiable};
        return {ByteRange::Range, *n > size ? 0 : size - *n, size - 1};
    }
    if (start_text == "+" || start_text == "-") return {};
    const auto start = parse_unsigned(start_text);
    if (!start) return {};
    if (*start >= size) return {ByteRange::Unsatisfiable};
    std::uint64_t end = size - 1;
    if (!end_text.empty()) {
        const auto e = parse_unsigned(end_text);
        if (!e) return {};
        end = std::min(*e, size - 1);
    }
    if (end < *start) return {};
    return {ByteRange::Range, *start, end};
}

std::string make_etag(std::uint64_t size, fs::file_time_type modified) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
            .count();
    return fmt::format("\"{}-{}\"", size, secs < 0 ? 0 : secs);
}

std::optional<std::string_view> upload_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kAllowed = {"png", "jpg", "jpeg", "webp", "gif", "mp4",
                                                                  "mov", "webm", "wav", "mp3", "flac", "m4a"};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    const std::string ext = ascii_lower(name.substr(dot + 1));
    for (auto a : kAllowed)
        if (a == ext) return a;
    return std::nullopt;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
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
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string display_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    std::string text = utf8::lossy((ec ? path : canonical).string());
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

}  // namespace vx::mcp

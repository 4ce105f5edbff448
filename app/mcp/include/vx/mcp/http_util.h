// The small exact operations the MCP server's HTTP side stands on: query
// parameters, percent coding, content types, the Range header, entity tags,
// the upload extension list, the forgiving base64 decoder, the millisecond
// clock and the display form of a path. Every one is total.
#pragma once

#include "vx/ascii.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::mcp {

// The percent-decoded value of the first "name=value" pair of the target's
// query whose key is `name` exactly.
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// "%XX" escapes decoded ("+" stays "+"), then UTF-8 with bad sequences as U+FFFD.
std::string percent_decode(std::string_view text);
// Everything but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_path(std::string_view text);
// The content type of a file name's extension ("application/octet-stream" when unknown).
std::string_view mime_for_extension(const std::filesystem::path& path);

struct ByteRange {
    enum Kind { None, Range, Unsatisfiable } kind = None;
    std::uint64_t start = 0, end = 0;  // inclusive, for Range
    bool operator==(const ByteRange&) const = default;
};
ByteRange parse_range_header(const std::optional<std::string>& header, std::uint64_t size);

// "\"<size>-<mtime seconds>\"".
std::string make_etag(std::uint64_t size, std::filesystem::file_time_type modified);
// The canonical lower-case extension of an upload name, when it is on the list.
std::optional<std::string_view> upload_extension(std::string_view name);
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::uint64_t now_ms();
std::string display_path(const std::filesystem::path& path);

// Unsigned decimal with one optional leading "+", no overflow past `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace vx::mcp

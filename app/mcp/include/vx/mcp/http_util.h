// The small exact operations the MCP server's HTTP side stands on: percent
// coding, content types, entity tags, the upload extension list, the
// forgiving base64 decoder, the millisecond clock and the display form of a
// path. Every one is total. Its query parameters, Range header and numbers are
// read by the HTTP layer (vx::http::query_param with kAgentQuery, parse_range
// with kSingleRange, parse_unsigned).
#pragma once

#include "vx/ascii.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::mcp {

// "%XX" escapes decoded ("+" stays "+"), then UTF-8 with bad sequences as U+FFFD.
std::string percent_decode(std::string_view text);
// Everything but ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_path(std::string_view text);
// The content type of a file name's extension ("application/octet-stream" when unknown).
std::string_view mime_for_extension(const std::filesystem::path& path);

// "\"<size>-<mtime seconds>\"".
std::string make_etag(std::uint64_t size, std::filesystem::file_time_type modified);
// The canonical lower-case extension of an upload name, when it is on the list.
std::optional<std::string_view> upload_extension(std::string_view name);
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::uint64_t now_ms();
std::string display_path(const std::filesystem::path& path);

}  // namespace vx::mcp

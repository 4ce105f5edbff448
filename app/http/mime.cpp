// The extension table of mime.h: each row's type for the page, and for the
// agents when their set lists it.
#include "vx/http/mime.h"

#include "vx/ascii.h"

#include <array>

namespace vx::http {

namespace {

// Turns a file extension into a media type by scanning a fixed table. Each row holds one type for
// the page and one for the agents, and mime_type picks the column by the set asked for. An
// unlisted extension and an empty agents cell end alike in the generic binary type. The returned
// views point at string literals, so they stay valid for the whole run.
struct Row {
    std::string_view extension, page, agents;  // agents: empty when not in their set
};

// The count must match the rows: a surplus row fails to compile, while a missing one leaves an
// empty row at the end. Extensions carry no dot, so ".png" matches nothing.
constexpr std::array<Row, 36> kTypes{{
    {"html", "text/html", ""},
    {"htm", "text/html", ""},
    {"vhtml", "text/html", ""},
    {"js", "text/javascript", ""},
    {"mjs", "text/javascript", ""},
    {"css", "text/css", ""},
    {"json", "application/json", "application/json"},
    {"txt", "text/plain", "text/plain; charset=utf-8"},
    {"md", "text/plain", ""},
    {"srt", "text/plain", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml", ""},
    {"png", "image/png", "image/png"},
    {"jpg", "image/jpeg", "image/jpeg"},
    {"jpeg", "image/jpeg", "image/jpeg"},
    {"gif", "image/gif", "image/gif"},
    {"webp", "image/webp", "image/webp"},
    {"bmp", "image/bmp", ""},
    {"ico", "image/x-icon", ""},
    {"avif", "image/avif", ""},
    {"mp4", "video/mp4", "video/mp4"},
    {"m4v", "video/mp4", ""},
    {"mov", "video/quicktime", ""},
    {"webm", "video/webm", "video/webm"},
    {"mkv", "video/x-matroska", ""},
    {"avi", "video/x-msvideo", ""},
    {"mp3", "audio/mpeg", "audio/mpeg"},
    {"wav", "audio/wav", "audio/wav"},
    {"flac", "audio/flac", "audio/flac"},
    {"m4a", "audio/mp4", ""},
    {"aac", "audio/aac", ""},
    {"ogg", "audio/ogg", ""},
    {"wma", "audio/x-ms-wma", ""},
    {"woff", "font/woff", ""},
    {"woff2", "font/woff2", ""},
    {"wasm", "application/wasm", ""},
    {"cube", "text/plain", ""},
}};

}  // namespace

std::string_view mime_type(std::string_view extension, MimeSet set) {
    constexpr std::string_view kUnknown = "application/octet-stream";
    if (extension.empty()) return kUnknown;
    for (const auto& row : kTypes)
        if (vx::iequals_ascii(row.extension, extension)) {
            std::string_view type = set == MimeSet::agents ? row.agents : row.page;
            // "svg" gives image/svg+xml for the page but the unknown type for the agents.
            return type.empty() ? kUnknown : type;
        }
    return kUnknown;
}

}  // namespace vx::http

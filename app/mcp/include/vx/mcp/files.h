// The file routes of the MCP server: downloads under "/files/", "/output/",
// "/artifacts/" and "/media/" (each name confined to its folder, then sent by
// serve_file with entity tags, single byte ranges and HEAD; a remote caller
// reaches the agents' runs' artifacts only), and uploads by POST to "/files",
// streamed into the uploads folder under a fresh name.
#pragma once

#include "vx/mcp/server.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::mcp {

// The connection a route reads the rest of the body from.
class RouteIo {
public:
    enum class Read { Ok, Closed, Failed };
    virtual ~RouteIo() = default;
    // Appends at most `max` bytes (possibly none); Closed once the peer has
    // ended; Failed with the system's text in `error`.
    virtual Read read(std::string& into, std::size_t max, std::string& error) = 0;
};

// At most this many uploads create and write their files at once.
inline constexpr std::size_t kUploadWriters = 4;
// Reads and writes of file bodies go in pieces of this size.
inline constexpr std::size_t kFileChunk = 65536;

// One whole response for `file`: 200, 206, 304, 416, or 404 when it is no
// regular file; the body is sent from the open file.
vx::http::Response serve_file(const std::filesystem::path& file, bool head_only,
                              const std::optional<std::string>& range, const std::optional<std::string>& if_none_match);

// GET or HEAD of a download route: the name checked and confined, then
// serve_file, or the route's refusal.
vx::http::Response serve_download(const RequestHead& head, bool head_only);

// A remote caller's GET or HEAD of a download route: a run's artifacts only
// when the run came from the agent lane (any other run answers as an unknown
// one), and of the output folder only the agents' exports (any other video
// answers as a missing one), then serve_download.
vx::http::Response serve_remote_download(const McpState& state, const RequestHead& head, bool head_only);

// POST to "/files" (or below it): the upload stored as <uuid>.<ext> in the
// uploads folder; the answer names its path, link, name and size.
vx::http::Response handle_file_upload(RouteIo& io, const McpState& state, const RequestHead& head);
// Uploads waiting for one of the writer permits now.
std::size_t uploads_waiting();

}  // namespace vx::mcp

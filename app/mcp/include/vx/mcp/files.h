// The file routes of the MCP server: downloads under "/files/", "/output/",
// "/artifacts/" and "/media/" (each name confined to its folder, then sent by
// serve_file with entity tags, single byte ranges and HEAD; a remote caller
// reaches the agents' runs' artifacts only), and uploads by POST to "/files",
// streamed into the uploads folder under a fresh name.
#pragma once

#include "vx/mcp/server.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::mcp {

// The connection a route reads the rest of the body from.
class RouteIo {
public:
    enum class Read { Ok, Closed, Failed, TimedOut };
    virtual ~RouteIo() = default;
    // Appends at most `max` bytes (possibly none); Closed once the peer has
    // ended; TimedOut once the body's time is up; Failed with the system's
    // text in `error`.
    virtual Read read(std::string& into, std::size_t max, std::string& error) = 0;
    // The time the whole body is given.
    virtual std::chrono::milliseconds body_time() const = 0;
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

// The GET or HEAD of the remote caller at `caller`: as serve_download, for a
// file in its reach (catalog::remote_access) alone, anything else answering
// as a missing one: a run's artifacts only when the run came from the agent
// lane, of the output folder only the agents' exports, and a cache (a
// video's sound, a preview proxy) only when an agent's job made it from a
// source in the caller's reach.
vx::http::Response serve_remote_download(const McpState& state, const RequestHead& head, bool head_only,
                                         std::string_view caller);

// POST to "/files" (or below it): the upload stored as <uuid>.<ext> in the
// uploads folder; the answer names its path, link, name and size.
vx::http::Response handle_file_upload(RouteIo& io, const McpState& state, const RequestHead& head);
// Uploads waiting for one of the writer permits now.
std::size_t uploads_waiting();

}  // namespace vx::mcp

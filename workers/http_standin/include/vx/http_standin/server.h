// The loopback HTTP stand-in: a small HTTP/1.1 server on 127.0.0.1 that
// serves a JSON script of routes (files with Range, ETag and If-Range,
// texts, scripted POST replies) with switches that misbehave on purpose,
// and keeps every request it saw. The program vexlume-http-standin wraps it.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx::http_standin {

// The script: {"routes": [route...]}; a route is matched by "path" (the target
// without its query, or the whole target when "path" holds a '?') and
// "method" (default "GET"). Its body is "file" (an
// absolute path, sent by sendfile when no switch needs the bytes), "body" (a
// text) or, for POST, the next of "replies" ([{status, body, headers}], the
// last one repeating). Fields and switches:
//   status (any code; default 200), headers {name: value},
//   redirect "url" (302 with Location), etag "\"v\"" (default from size and
//   mtime), no_validators, ignore_range (always 200), chunked, no_length
//   (no Content-Length, closed after the body), close_after K (body bytes,
//   then the connection closes), flip_byte N (offset whose bits are inverted),
//   stall_before_headers_ms, stall_after K with stall_ms (pause in the body),
//   rate (bytes per second), content_range_start N (a wrong start in
//   Content-Range; the bytes still begin at the asked offset).
// A request outside the script gets 404.
class Server {
public:
    // Binds 127.0.0.1:0 and serves until destroyed. `log` (optional) gets one
    // JSON line per request.
    static std::expected<std::unique_ptr<Server>, std::string> start(Json script,
                                                                     std::filesystem::path log = {});
    virtual ~Server() = default;

    virtual uint16_t port() const = 0;
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    // Replaces the script for later requests.
    virtual void set_script(Json script) = 0;
    // Each request so far: {method, target, range, if_range, user_agent,
    // authorization (bool), body, headers {lower-case name: value}}; absent
    // headers are null.
    virtual std::vector<Json> requests() const = 0;
};

}  // namespace vx::http_standin

// The outgoing HTTP client: one request at a time over libcurl, the body
// streamed to the caller chunk by chunk. Only http and https are spoken,
// redirects included unless turned off (a redirect to any other scheme is
// refused with a text of its own); there is no retry and no overall
// time-out unless `Params::total_limit` sets one, but a
// connection that delivers nothing for `Params::stall_limit` is aborted and a
// cancel is noticed within `Params::poll`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::http_client {

using Header = std::pair<std::string, std::string>;

// The limits of one request; the defaults are the program's.
struct Params {
    std::string user_agent = {};
    std::chrono::milliseconds stall_limit{120'000};  // no byte for this long: abort
    std::chrono::milliseconds poll{50};               // how often cancel and stall are checked
    long max_redirects = 10;
    bool follow_redirects = true;  // false: a redirect is the final response
    // The whole exchange (connecting, sending, reading the body) must end
    // within this, else it fails as a request error; none: no such limit.
    std::optional<std::chrono::milliseconds> total_limit = std::nullopt;
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url = {};
    std::vector<Header> headers = {};  // sent as given ("If-Range", "Authorization", ...)
    std::optional<std::string> range = {};  // "N-" sent as "Range: bytes=N-"
    std::string body = {};                  // POST body
};

// The final response after redirects: its status, headers in arrival order
// (names as sent) and the address it came from.
struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string url;
    // The first header of that name, ASCII case ignored.
    std::optional<std::string_view> header(std::string_view name) const;
    // Content-Length when stated and well formed.
    std::optional<uint64_t> content_length() const;
};

// What the caller is told. on_response runs once, before the first body
// chunk (or at the end for an empty body); false from it or from on_body
// stops the transfer (Failure::Kind::stopped). `cancelled` is polled.
struct Handlers {
    std::function<bool(const Response&)> on_response = {};
    std::function<bool(std::string_view)> on_body = {};
    std::function<bool()> cancelled = {};
};

struct Failure {
    enum class Kind {
        request,    // failed before a response (text: the client's error)
        read,       // failed while reading the body (text: the client's error)
        stalled,    // nothing arrived for stall_limit
        cancelled,  // `cancelled` said so
        stopped,    // a handler returned false
    };
    Kind kind = Kind::request;
    std::string text;
};

// Performs the request. A body that ends before its stated length is not a
// failure here: it simply ends, and the caller compares what it got. On
// success returns the final response.
std::expected<Response, Failure> perform(const Request& request, const Handlers& handlers, const Params& params);

// The scheme of an absolute address ("http", lower case): the text before
// its first ':' when that is a scheme by RFC 3986 (a letter, then letters,
// digits, '+', '-' or '.'); none for a relative reference.
std::optional<std::string> url_scheme(std::string_view url);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(long status);
// "404 Not Found" (or just "599" for a code without a phrase).
std::string status_text(long status);

}  // namespace vx::http_client

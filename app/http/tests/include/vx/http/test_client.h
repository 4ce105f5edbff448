// For tests of servers built on the HTTP layer: a blocking loopback socket
// that sends raw bytes and reads whole responses (Content-Length, chunked or
// up to the close) with their raw head, and a keep-alive client on it.
// Every read has a deadline (times VEXLUME_TEST_TIME_SCALE), so a test never
// hangs on a silent server.
#pragma once

#include "vx/http/server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::http::testing {

using namespace std::chrono_literals;

struct ClientResponse {
    unsigned status = 0;
    std::string head;  // status line and fields as received, up to the blank line
    Fields fields;
    std::string body;
    const std::string* field(std::string_view name) const { return find_field(fields, name); }
};

class Socket {
public:
    Socket() = default;
    // Connects to 127.0.0.1:port, from `from` when given (another loopback address).
    static Socket connect(std::uint16_t port, const char* from = nullptr);
    ~Socket();
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False once the peer has closed or reset the connection.
    bool send(std::string_view bytes);
    // One response; nothing on a close, a reset or the deadline. A HEAD
    // answer has no body whatever its fields say.
    std::optional<ClientResponse> read_response(std::chrono::milliseconds timeout = 10s, bool head_only = false);
    // Everything until the peer closes (or the deadline passes).
    std::string read_to_close(std::chrono::milliseconds timeout = 10s);
    // Calls `on_bytes` with what arrives until it returns false, the peer
    // closes or the deadline passes; false unless `on_bytes` ended it.
    bool read_while(const std::function<bool(std::string_view)>& on_bytes, std::chrono::milliseconds timeout = 10s);
    // True when the peer closes (or resets) within the timeout; data is dropped.
    bool closed_within(std::chrono::milliseconds timeout);
    void close();

private:
    // Up to `n` bytes; 0 on close, -1 on the deadline or an error.
    long read_some(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffered_;
};

// A request's text: the request line, "Host: 127.0.0.1:<port>", the fields
// given, Content-Length when there is a body, and the body.
std::string request_text(std::string_view method, std::string_view target, std::uint16_t port,
                         const Fields& fields = {}, std::string_view body = {});

// Requests over one kept-alive connection, reconnecting when the server closed it.
class Client {
public:
    explicit Client(std::uint16_t port) : port_(port) {}
    std::optional<ClientResponse> request(std::string_view method, std::string_view target, const Fields& fields = {},
                                          std::string_view body = {});
    std::optional<ClientResponse> get(std::string_view target, const Fields& fields = {}) {
        return request("GET", target, fields);
    }

private:
    std::uint16_t port_;
    Socket socket_;
};

}  // namespace vx::http::testing

// Listening TCP sockets for the servers on this layer: one bound to a host
// and port (close-on-exec, non-blocking, the address reusable at once), the
// port it got, the peers' address texts, and the IPv4 address this machine
// is reached by on its LAN.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vx::http {

// An owned listening socket.
class Listener {
public:
    Listener() = default;
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Listener& operator=(Listener&& o) noexcept;
    ~Listener();
    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    std::uint16_t port() const;  // 0 when it cannot be read

private:
    int fd_ = -1;
};

// Binds and listens on host:port, the first of the host's addresses that
// takes it; the failure is the system's text of the last attempt.
std::expected<Listener, std::string> bind_listener(const std::string& host, std::uint16_t port);

// A peer's address text with an IPv4-mapped IPv6 address as dotted IPv4
// ("::ffff:192.168.1.9" as "192.168.1.9"); any other text as it is.
std::string normalize_peer(std::string_view text);

// The IPv4 address of the interface of the default route (nothing is sent).
std::optional<std::string> lan_ipv4_address();

}  // namespace vx::http

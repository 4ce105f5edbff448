// Sockets for tests: a network of the test's own in which a second,
// non-loopback address of this machine stands for another machine on the
// LAN, and the plain TCP client pieces the server tests talk through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vx::testing {

// The address that stands for another machine (a documentation range).
inline constexpr const char* kRemoteAddress = "198.51.100.7";

// Moves the calling thread, and every thread it starts afterwards, into a
// new network namespace whose loopback is up and carries `address`/32 beside
// 127.0.0.1. Sockets made before stay where they were. Needs CAP_SYS_ADMIN
// (the suite's CI runs as root); the failure says why none could be made.
std::expected<void, std::string> enter_own_network(const char* address = kRemoteAddress);

// A TCP connection from `source` to 127.0.0.1:port (close-on-exec), or -1.
int connect_from(std::uint16_t port, const char* source = "127.0.0.1");

// Everything the peer sends until it closes, with "<timeout>" appended when
// it does not close within `limit` (scaled for slow machines).
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace vx::testing

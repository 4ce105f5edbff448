// The test network and the plain TCP client of vx/testing/network.h.
#include "vx/testing/network.h"

#include "vx/testing/wait.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::testing {

namespace {

std::string failed(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

ifreq named(const char* name) {
    ifreq r{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated even
    // when it is cut.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    return r;
}

void set_address(sockaddr* into, const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    std::memcpy(into, &in, sizeof in);
}

}  // namespace

std::expected<void, std::string> enter_own_network(const char* address) {
    in_addr check{};
    // Checked before the unshare, so a bad address leaves the thread in its old namespace;
    // set_address ignores the result of inet_pton and relies on this check.
    if (::inet_pton(AF_INET, address, &check) != 1) return std::unexpected(std::string("not an IPv4 address: ") + address);
    if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(failed("unshare(CLONE_NEWNET)"));
    // Serves only as a handle for the ioctls. It has to be opened after the unshare, since a
    // socket stays in the namespace it was created in.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(failed("socket"));
    std::string error;
    ifreq lo = named("lo");
    // The first failure is kept and turns the later ioctls into no-ops, so every path reaches the
    // close.
    if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) error = failed("SIOCGIFFLAGS lo");
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    if (error.empty() && ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) error = failed("SIOCSIFFLAGS lo");
    // The second address as an alias of the loopback, a host route of its own.
    ifreq alias = named("lo:1");
    set_address(&alias.ifr_addr, address);
    if (error.empty() && ::ioctl(fd, SIOCSIFADDR, &alias) != 0) error = failed("SIOCSIFADDR lo:1");
    ifreq mask = named("lo:1");
    set_address(&mask.ifr_netmask, "255.255.255.255");
    if (error.empty() && ::ioctl(fd, SIOCSIFNETMASK, &mask) != 0) error = failed("SIOCSIFNETMASK lo:1");
    ::close(fd);
    if (!error.empty()) return std::unexpected(std::move(error));
    return {};
}

int connect_from(std::uint16_t port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    // Binding before connecting fixes the source address; the port left at 0 lets the kernel pick
    // a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The time left is taken from one fixed deadline, so a peer that trickles bytes cannot
        // extend the limit. What arrived before it is kept in front of the marker.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timeout>";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace vx::testing

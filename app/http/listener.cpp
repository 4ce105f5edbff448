// Listening TCP sockets (vx/http/listener.h): getaddrinfo for the host, each
// of its addresses tried in turn; the LAN address from the routing table and
// the interfaces' addresses.
#include "vx/http/listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vx::http {

// Owns listening descriptors and answers address questions for servers. A Listener closes its
// descriptor when destroyed or assigned over, with -1 marking an empty one, as a moved-from
// Listener is. bind_listener creates such an owner, and port() then asks the system for the bound
// port, which is how a caller that bound port 0 learns its number. The two address helpers keep no
// state between calls.
Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Listener::port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::expected<Listener, std::string> bind_listener(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    // Stands only if the address list is empty; each failed attempt replaces it, so the last
    // failure is the one returned.
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            ::freeaddrinfo(found);
            return Listener(fd);
        }
        // Read before close(), which may itself change errno.
        why = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return std::unexpected(why);
}

std::string normalize_peer(std::string_view text) {
    in6_addr a6{};
    const std::string s(text);
    // A dotted IPv4 text does not parse as IPv6 and is returned unchanged. In a mapped address the
    // last four of the 16 bytes, from index 12, hold the IPv4 address.
    if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
    }
    return s;
}

std::optional<std::string> lan_ipv4_address() {
    // The interface of the default route with the lowest metric.
    std::ifstream routes("/proc/net/route");
    std::string line, iface;
    long best = -1;
    std::getline(routes, line);  // the heading
    while (std::getline(routes, line)) {
        std::istringstream f(line);
        std::string name, dest, gateway;
        unsigned flags = 0;
        long refcnt = 0, use = 0, metric = 0;
        // The flags column is hexadecimal while the counters after it are decimal, hence the
        // switch of base and back. A line that does not parse is skipped.
        if (!(f >> name >> dest >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric)) continue;
        if (dest != "00000000" || !(flags & 1u)) continue;  // default route, up
        // With default routes of metric 600 and 100 the second wins; on a tie the first listed
        // stays.
        if (best < 0 || metric < best) {
            best = metric;
            iface = name;
        }
    }
    // Also the way out when the routing table could not be opened, since no line is read then.
    if (iface.empty()) return std::nullopt;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (ifaddrs* a = all; a && !out; a = a->ifa_next) {
        // An interface may be listed without an address, so the null test must come before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf)) out = buf;
    }
    ::freeifaddrs(all);
    return out;
}

}  // namespace vx::http

// Unix-domain stream sockets (vx/local_socket.h): poll(2) under the deadline
// before every read and write, the listener's wait polled together with an
// eventfd that its stop callback signals.
#include "vx/local_socket.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx {
namespace {

// Gives the path as a socket address, or nothing when it cannot be held. The terminating NUL must
// fit too, so with Linux's 108-byte sun_path the longest path is 107 bytes. An empty path is
// refused because a leading NUL in sun_path means the abstract namespace.
std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.empty() || p.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    return a;
}

std::string failed(std::string_view what, int error) { return fmt::format("{} failed: {}", what, std::strerror(error)); }

// Waits for `events` on `fd` until `deadline`; false on the deadline or an error.
bool wait_fd(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The timeout is worked out again from the deadline in each round, so interruptions by
        // signals do not lengthen the wait.
        const int n = ::poll(&p, 1, poll_timeout_ms(deadline));
        // A hang-up or error reported without the wanted event counts as failure; one reported
        // together with POLLIN still lets the remaining bytes be read.
        if (n > 0) return (p.revents & events) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::optional<uid_t> LocalStream::peer_uid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the connection was made, so the answer does not
    // depend on anything the peer sends.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

std::optional<std::string> LocalStream::read_line(std::size_t cap, Deadline deadline) {
    std::string got;
    char buf[512];
    // The cap covers everything received so far, including the newline and any bytes that came
    // with it. With a cap of 16, 16 bytes ending in a newline pass, while 17 bytes give nothing.
    // Bytes after the newline are dropped.
    while (got.size() <= cap) {
        if (auto end = got.find('\n'); end != std::string::npos) return got.substr(0, end);
        if (!wait_fd(fd_.get(), POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        // Readiness can be gone by the time of the read; going round again waits under the same
        // deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer closed its side; a line begun but not ended by a newline is
        // discarded.
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Sends first and polls only when the socket buffer is full, so the deadline matters only once a
// send would block. After false, part of the bytes may already have gone out. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE.
bool LocalStream::write_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_fd(fd_.get(), POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<LocalListener, std::string> LocalListener::listen(const fs::path& path, int backlog) {
    const auto addr = address_of(path);
    if (!addr) return std::unexpected(std::string("the socket path is too long"));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(failed("socket", errno));
    // Non-blocking, because accept() drains it in a loop that ends when a read finds nothing.
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return std::unexpected(failed("eventfd", errno));
    ::unlink(path.c_str());  // left by a holder that ended without its clean-up
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(failed("bind", errno));
    (void)::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), backlog) != 0) {
        // Saved first, since the unlink below may overwrite errno.
        const int e = errno;
        ::unlink(path.c_str());
        return std::unexpected(failed("listen", e));
    }
    return LocalListener(path, std::move(fd), std::move(stop));
}

LocalListener::~LocalListener() {
    if (fd_.get() >= 0) ::unlink(path_.c_str());
}

std::optional<LocalStream> LocalListener::accept(std::stop_token stop) {
    uint64_t drained;
    // Clears a signal left by an earlier stop. This must come before the callback is registered:
    // with a token already stopped the callback runs at once, and draining afterwards would
    // swallow its signal.
    while (::read(stop_.get(), &drained, sizeof drained) > 0) {
    }
    const int sfd = stop_.get();
    std::stop_callback on_stop(stop, [sfd] {
        const uint64_t one = 1;
        (void)!::write(sfd, &one, sizeof one);
    });
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {sfd, POLLIN, 0}};
        // Waits without a timeout; the eventfd is what lets a stop request end it.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (p[1].revents || stop.stop_requested()) return std::nullopt;
        const int peer = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) return LocalStream(UniqueFd(peer));
        // An interrupted or aborted connection leads back to polling. Other errors end the call,
        // so an empty result means either stopped or failed.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return std::nullopt;
    }
}

std::expected<LocalStream, std::string> connect_local(const fs::path& path) {
    const auto addr = address_of(path);
    if (!addr) return std::unexpected(std::string("the socket path is too long"));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(failed("socket", errno));
    // A missing path gives ENOENT, a socket file that nobody listens on ECONNREFUSED; the caller
    // gets either as text.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(failed("connect", errno));
    return LocalStream(std::move(fd));
}

}  // namespace vx

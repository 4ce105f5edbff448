// The planted nodes of vx/testing/planted.h. A socket is bound and its
// descriptor closed at once: the name stays a socket with nobody behind it.
#include "vx/testing/planted.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace vx::testing {

// Creates a FIFO, a character device or a socket name at a given path and supplies a short word
// for each kind. plant returns an empty string on success and otherwise the reason, so callers
// test the result for emptiness.
std::string_view node_name(Node kind) {
    switch (kind) {
    case Node::fifo: return "FIFO";
    case Node::zero_device: return "device";
    case Node::socket: return "socket";
    }
    return "?";
}

std::string plant(Node kind, const fs::path& at) {
    std::error_code ec;
    // The error code is not looked at: if a parent folder is missing, the call that creates the
    // node fails and reports it.
    fs::create_directories(at.parent_path(), ec);
    auto failed = [&](std::string_view what) { return std::string(what) + ": " + std::strerror(errno); };
    switch (kind) {
    case Node::fifo:
        if (::mkfifo(at.c_str(), 0600) != 0) return failed("mkfifo");
        return {};
    case Node::zero_device:
        // Character device 1:5 is /dev/zero on Linux.
        if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) return failed("mknod (needs CAP_MKNOD)");
        return {};
    case Node::socket: {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path that exactly fills sun_path is refused too, which leaves room for the terminating
        // zero that the zeroed struct provides.
        if (at.native().size() >= sizeof addr.sun_path) return "socket: the path is too long for a socket";
        std::memcpy(addr.sun_path, at.c_str(), at.native().size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failed("socket");
        const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // The text is built before the close, which could overwrite errno.
        const std::string why = rc == 0 ? std::string() : failed("bind");
        ::close(fd);
        return why;
    }
    }
    return "unknown node";
}

}  // namespace vx::testing

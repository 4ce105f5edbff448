// The fresh-link socket (instance_link.h): one thread that accepts, checks
// the peer's user, reads the one request line and answers the link; an
// eventfd ends it. The exchange is one line each way, each side bounded by a
// short deadline, so a peer that says nothing holds nobody up for long.
#include "vx/desktop/instance_link.h"

#include "vx/instance_lock.h"
#include "vx/log.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::app::ui {
namespace {

constexpr std::string_view kRequest = "link\n";
constexpr auto kPeerLimit = std::chrono::seconds(2);

std::optional<sockaddr_un> address_of(const fs::path& socket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string& p = socket.native();
    if (p.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    return a;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return (p.revents & events) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

// One line (without its end) read within the deadline, at most `cap` bytes.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline, std::size_t cap) {
    std::string got;
    char buf[512];
    while (got.size() <= cap) {
        if (auto end = got.find('\n'); end != std::string::npos) return got.substr(0, end);
        if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<fs::path> link_socket_path() {
    auto dir = vx::instance_lock_dir();
    if (!dir) return std::nullopt;
    return *dir / kLinkSocketFile;
}

struct LinkService::Impl {
    fs::path path;
    int listener = -1;
    int stop = -1;
    std::function<std::string()> fresh_link;
    std::thread thread;

    void answer(int peer) const {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
        const auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
        auto line = read_line(peer, deadline, 64);
        if (!line || *line + "\n" != kRequest) return;
        const std::string link = fresh_link();
        VX_INFO("vexlume", "[ui] a second start asked for a link; a fresh one was handed out");
        (void)send_all(peer, link + "\n");
    }

    void serve() const {
        for (;;) {
            pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            answer(peer);
            ::close(peer);
        }
    }
};

std::unique_ptr<LinkService> LinkService::start(const fs::path& socket, std::function<std::string()> fresh_link) {
    auto addr = address_of(socket);
    if (!addr) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->path = socket;
    impl->fresh_link = std::move(fresh_link);
    impl->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    impl->stop = ::eventfd(0, EFD_CLOEXEC);
    auto fail = [&](const char* what) -> std::unique_ptr<LinkService> {
        VX_DEBUG("vexlume", "[ui] no link socket at {}: {} failed: {}", socket.string(), what, std::strerror(errno));
        if (impl->listener >= 0) ::close(impl->listener);
        if (impl->stop >= 0) ::close(impl->stop);
        return nullptr;
    };
    if (impl->listener < 0 || impl->stop < 0) return fail("socket");
    ::unlink(socket.c_str());  // left by an instance that ended without its clean-up
    if (::bind(impl->listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail("bind");
    (void)::chmod(socket.c_str(), 0600);
    if (::listen(impl->listener, 4) != 0) return fail("listen");
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<LinkService>(new LinkService(std::move(impl)));
}

LinkService::LinkService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkService::~LinkService() {
    const uint64_t one = 1;
    (void)!::write(impl_->stop, &one, sizeof one);
    impl_->thread.join();
    ::close(impl_->listener);
    ::close(impl_->stop);
    ::unlink(impl_->path.c_str());
}

std::optional<std::string> request_fresh_link(const fs::path& socket, std::chrono::milliseconds limit) {
    auto addr = address_of(socket);
    if (!addr) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> link;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 && send_all(fd, kRequest))
        link = read_line(fd, std::chrono::steady_clock::now() + limit, 4096);
    ::close(fd);
    if (link && !link->starts_with("http://")) link.reset();
    return link;
}

}  // namespace vx::app::ui

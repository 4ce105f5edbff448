// The fresh-link socket (instance_link.h) on the platform's local sockets:
// one thread that accepts, checks the peer's user, reads the one request line
// and answers the link, until its stop. The exchange is one line each way,
// each side bounded by a short deadline, so a peer that says nothing holds
// nobody up for long.
#include "vx/desktop/instance_link.h"

#include "vx/instance_lock.h"
#include "vx/local_socket.h"
#include "vx/log.h"

#include <string_view>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace vx::app::ui {
namespace {

constexpr std::string_view kRequest = "link\n";
constexpr auto kPeerLimit = std::chrono::seconds(2);

}  // namespace

std::optional<fs::path> link_socket_path() {
    auto dir = vx::instance_lock_dir();
    if (!dir) return std::nullopt;
    return *dir / kLinkSocketFile;
}

// Members in this order: the thread is stopped and joined before the
// listener closes and its socket file goes.
struct LinkService::Impl {
    LocalListener listener;
    std::function<std::string()> fresh_link;
    std::jthread thread;

    void answer(LocalStream& peer) const {
        if (peer.peer_uid() != ::geteuid()) return;
        const auto deadline = vx::deadline_after(kPeerLimit);
        auto line = peer.read_line(64, deadline);
        if (!line || *line + "\n" != kRequest) return;
        const std::string link = fresh_link();
        VX_INFO("vexlume", "[ui] a second start asked for a link; a fresh one was handed out");
        (void)peer.write_all(link + "\n", deadline);
    }

    void serve(std::stop_token stop) {
        while (!stop.stop_requested())
            if (auto peer = listener.accept(stop)) answer(*peer);
    }
};

std::unique_ptr<LinkService> LinkService::start(const fs::path& socket, std::function<std::string()> fresh_link) {
    auto listener = LocalListener::listen(socket);
    if (!listener) {
        VX_DEBUG("vexlume", "[ui] no link socket at {}: {}", socket.string(), listener.error());
        return nullptr;
    }
    auto impl = std::unique_ptr<Impl>(new Impl{std::move(*listener), std::move(fresh_link), {}});
    Impl* raw = impl.get();
    impl->thread = std::jthread([raw](std::stop_token stop) { raw->serve(stop); });
    return std::unique_ptr<LinkService>(new LinkService(std::move(impl)));
}

LinkService::LinkService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LinkService::~LinkService() = default;

std::optional<std::string> request_fresh_link(const fs::path& socket, std::chrono::milliseconds limit) {
    auto peer = connect_local(socket);
    if (!peer) return std::nullopt;
    const auto deadline = vx::deadline_after(limit);
    std::optional<std::string> link;
    if (peer->write_all(kRequest, deadline)) link = peer->read_line(4096, deadline);
    if (link && !link->starts_with("http://")) link.reset();
    return link;
}

}  // namespace vx::app::ui

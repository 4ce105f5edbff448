// The MCP server (vx/mcp/server.h): accept loop, connection caps, admission,
// the head reader, the access checks, the route table and the writers.
#include "vx/mcp/server.h"

#include "vx/channel.h"
#include "vx/deadline.h"
#include "vx/json.h"
#include "vx/log.h"
#include "vx/mcp/files.h"
#include "vx/mcp/http_util.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/paths.h"
#include "vx/shell/version.h"
#include "vx/utf8.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vx::mcp {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf)) return buf;
    } else if (ss.ss_family == AF_INET6) {
        if (::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf))
            return normalize_peer(buf);
    }
    return "unknown";
}

struct Conn {
    int fd = -1;
    std::string peer;
};

}  // namespace

std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

std::string response_head(int status, const Headers& headers) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, http_reason_phrase(status));
    for (const auto& [name, value] : headers) h += name + ": " + value + "\r\n";
    h += "Mcp-Session-Id: vexlume-local\r\nConnection: close\r\n\r\n";
    return h;
}

RequestHead parse_request_head(std::string_view text) {
    RequestHead r;
    bool first = true;
    while (!text.empty() || first) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            std::vector<std::string_view> tokens;
            std::size_t i = 0;
            while (i < line.size() && tokens.size() < 2) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                std::size_t j = i;
                while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
                if (j > i) tokens.push_back(line.substr(i, j - i));
                i = j;
            }
            if (!tokens.empty()) r.method = tokens[0];
            if (tokens.size() > 1) r.target = tokens[1];
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(paths::trim_white_space(line.substr(0, colon)));
        std::string value(paths::trim_white_space(line.substr(colon + 1)));
        if (name == "content-length") r.content_length = parse_unsigned(value).value_or(0);
        else if (name == "authorization") r.authorization = std::move(value);
        else if (name == "if-none-match") r.if_none_match = std::move(value);
        else if (name == "range") r.range = std::move(value);
        else if (name == "origin") r.origin = std::move(value);
        else if (name == "host") r.host = std::move(value);
    }
    r.path = r.target.substr(0, r.target.find('?'));
    return r;
}

struct McpServer::Impl {
    std::shared_ptr<Listener> listener;
    McpState state;
    ServerParams params;
    ToolCallLog log;  // the audit of this run's tool calls
    bool loopback = false;
    int stop_fd = -1;
    Channel<Conn> queue;
    std::mutex mu;
    std::map<std::string, std::size_t, std::less<>> per_peer;
    std::size_t active = 0;
    std::jthread acceptor;
    std::vector<std::jthread> workers;

    Impl(std::shared_ptr<Listener> l, McpState s, ServerParams p)
        : listener(std::move(l)), state(std::move(s)), params(p), queue(p.threads) {
        loopback = is_loopback_host(state.host);
    }

    // ---- socket I/O with deadlines; false on error, time-out or stop ----

    enum class Io { Ok, Closed, Failed };

    bool wait_for(int fd, short events, Deadline until) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, poll_timeout_ms(until));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || fds[1].revents) return false;
            return true;
        }
    }

    Io read_some(int fd, std::string& into, std::size_t max, Deadline until) {
        if (!wait_for(fd, POLLIN, until)) return Io::Failed;
        const std::size_t had = into.size();
        into.resize(had + max);
        for (;;) {
            const ssize_t n = ::recv(fd, into.data() + had, max, 0);
            if (n < 0 && errno == EINTR) continue;
            into.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::Ok;
            if (n < 0) return Io::Failed;
            if (n == 0) return Io::Closed;
            return Io::Ok;
        }
    }

    bool write_all(int fd, std::string_view bytes) {
        const Deadline until = deadline_after(params.idle_time);
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, until)) continue;
            return false;
        }
        return true;
    }

    bool write_response(int fd, int status, const Headers& headers, std::string_view body, bool head_only) {
        if (!write_all(fd, response_head(status, headers))) return false;
        return head_only || body.empty() || write_all(fd, body);
    }

    bool write_json(int fd, int status, std::string_view body, bool head_only = false) {
        return write_response(fd, status, {{"Content-Type", "application/json; charset=utf-8"}}, body, head_only);
    }

    // The connection as the file routes see it.
    struct FdIo final : RouteIo {
        Impl& impl;
        int fd;
        FdIo(Impl& i, int f) : impl(i), fd(f) {}
        bool write(std::string_view bytes) override { return impl.write_all(fd, bytes); }
        Read read(std::string& into, std::size_t max, std::string& error) override {
            errno = 0;
            switch (impl.read_some(fd, into, max, deadline_after(impl.params.idle_time))) {
                case Io::Ok: return Read::Ok;
                case Io::Closed: return Read::Closed;
                case Io::Failed: break;
            }
            error = std::strerror(errno ? errno : ETIMEDOUT);
            return Read::Failed;
        }
    };

    // ---- one connection ----

    void serve(const Conn& c) {
        if (!client_allowed(c.peer, state.allow)) {
            VX_WARN(msg::kLog, msg::kRefused, c.peer);
            write_json(c.fd, 403, msg::kForbidden);
            return;
        }
        const bool remote = is_remote_peer(c.peer);
        std::string buf;
        buf.reserve(2048);
        const Deadline head_until = deadline_after(params.head_time);
        std::size_t blank = std::string::npos;
        while (blank == std::string::npos) {
            const Io io = read_some(c.fd, buf, 4096, head_until);
            if (io != Io::Ok) return;
            blank = buf.find("\r\n\r\n");
            if (blank == std::string::npos && buf.size() > kMaxHeadBytes) return;
        }
        RequestHead head = parse_request_head(utf8::lossy(std::string_view(buf).substr(0, blank)));
        head.body_prefix = buf.substr(blank + 4);
        const bool head_only = head.method == "HEAD";
        if (!origin_allowed(head.origin, state.origins) || !host_allowed(head.host, loopback, state.port)) {
            write_json(c.fd, 403, msg::kForbidden, head_only);
            return;
        }
        if (!request_authorized(head.authorization, head.target, state.token)) {
            write_json(c.fd, 401, msg::kUnauthorized, head_only);
            return;
        }
        route(c.fd, head, head_only, remote);
    }

    void route(int fd, const RequestHead& h, bool head_only, bool remote) {
        const bool get = h.method == "GET" || head_only;
        const std::string_view path = h.path;
        FdIo io{*this, fd};
        if (path == "/files" || path.starts_with("/files/")) {
            if (h.method == "POST")
                handle_file_upload(io, state, h);
            else if (get)
                serve_download(io, h, head_only);
            else
                write_json(fd, 405, msg::kUseGetPost, head_only);
            return;
        }
        for (std::string_view prefix : {"/artifacts/", "/output/", "/media/"})
            if (path.starts_with(prefix)) {
                if (get)
                    serve_download(io, h, head_only);
                else
                    write_json(fd, 405, msg::kUseGet, head_only);
                return;
            }
        if (h.target.starts_with("/health")) {
            vx::Json body = {{"app", "vexlume"}, {"pid", static_cast<std::int64_t>(::getpid())},
                             {"version", std::string(app::kVersion)}};
            write_json(fd, 200, vx::json::write(body), head_only);
            return;
        }
        if (h.target.starts_with("/mcp")) {
            if (h.method == "POST")
                jsonrpc(fd, h, remote);
            else
                write_json(fd, 405, msg::kUsePost, head_only);
            return;
        }
        write_json(fd, 404, msg::kNotFound, head_only);
    }

    void jsonrpc(int fd, const RequestHead& h, bool remote) {
        if (h.content_length > kMaxMcpBodyBytes) {
            write_json(fd, 413, msg::kBodyTooLarge);
            return;
        }
        std::string body = h.body_prefix;
        while (body.size() < h.content_length) {
            const Io io = read_some(fd, body, 8192, deadline_after(params.idle_time));
            if (io == Io::Failed) return;
            if (io == Io::Closed) break;
        }
        const auto answer =
            answer_jsonrpc(body, RpcContext{remote, log, state.tools_call, state.remote_roots, &state});
        write_json(fd, answer ? 200 : 202, answer ? *answer : std::string_view());
    }

    // ---- threads ----

    void uncount(const std::string& peer) {
        std::lock_guard lock(mu);
        --active;
        if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    }

    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                VX_WARN(msg::kLog, msg::kAcceptFailed, std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c{fd, peer_text(fd)};
            bool admitted = false;
            {
                std::lock_guard lock(mu);
                auto& n = per_peer[c.peer];
                if (active < params.threads && n < params.per_peer) {
                    ++active;
                    ++n;
                    admitted = true;
                } else if (n == 0) {
                    per_peer.erase(c.peer);
                }
            }
            if (admitted && queue.try_send(c)) continue;
            if (admitted) uncount(c.peer);
            const std::string busy =
                response_head(503, {{"Content-Type", "application/json; charset=utf-8"}}) + std::string(msg::kBusy);
            (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        }
    }

    void work(std::stop_token stop) {
        for (;;) {
            auto c = queue.recv(no_deadline, stop);
            if (!c) return;
            serve(*c);
            ::close(c->fd);
            uncount(c->peer);
        }
    }
};

std::unique_ptr<McpServer> McpServer::start(std::shared_ptr<Listener> listener, McpState state, ServerParams params) {
    auto impl = std::make_unique<Impl>(std::move(listener), std::move(state), params);
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return nullptr;
    note_bound_endpoint(impl->state.host, impl->state.port);
    Impl* raw = impl.get();
    for (std::size_t i = 0; i < params.threads; ++i)
        raw->workers.emplace_back([raw](std::stop_token stop) {
            ::pthread_setname_np(::pthread_self(), "mcp-conn");
            raw->work(stop);
        });
    raw->acceptor = std::jthread([raw](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "mcp-accept");
        raw->accept_loop(stop);
    });
    return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
    const std::uint64_t one = 1;
    (void)::write(impl_->stop_fd, &one, sizeof one);
    impl_->acceptor.request_stop();
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    for (auto& w : impl_->workers) w.request_stop();
    impl_->queue.close();
    impl_->workers.clear();
    while (auto c = impl_->queue.try_recv()) ::close(c->fd);
    ::close(impl_->stop_fd);
}

std::uint16_t McpServer::port() const { return impl_->listener->port(); }

}  // namespace vx::mcp

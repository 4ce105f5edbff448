// The MCP server (vx/mcp/server.h): the loop thread (accepting, admission,
// head reading, the connection limit, draining), the request threads (the
// access checks, the route table and the writers).
#include "vx/mcp/server.h"

#include "vx/channel.h"
#include "vx/deadline.h"
#include "vx/http/server.h"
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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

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

// A connection whose head is in, on its way to a thread.
struct Conn {
    int fd = -1;
    std::string peer;
    std::string head;  // the head and whatever of the body came with it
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
        else if (name == "host") {
            r.host_repeated = r.host.has_value();
            r.host = std::move(value);
        }
    }
    r.path = r.target.substr(0, r.target.find('?'));
    return r;
}

// A connection costs a thread only once its whole head is in: until then
// (and while a finished connection drains what its peer still sends) it is
// one descriptor on the loop thread's epoll set with its deadline. At the
// connection limit the oldest of those makes room for the newcomer.
struct McpServer::Impl {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Listener> listener;
    McpState state;
    ServerParams params;
    std::size_t limit = 0;
    ToolCallLog log;  // the audit of this run's tool calls
    bool loopback = false;
    int stop_fd = -1;  // readable once the server stops
    int wake_fd = -1;  // the loop's doorbell for connections handed back
    int epoll_fd = -1;
    Channel<Conn> queue;
    std::atomic<std::size_t> open{0};  // connections held, on the loop or a thread

    std::mutex handback_mu;  // the two fields below
    std::vector<int> handed_back;
    bool loop_done = false;

    std::jthread loop;
    std::vector<std::jthread> workers;

    Impl(std::shared_ptr<Listener> l, McpState s, ServerParams p)
        : listener(std::move(l)),
          state(std::move(s)),
          params(p),
          limit(p.max_connections ? p.max_connections : vx::http::connection_limit()),
          queue(p.queue) {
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

    // ---- one request, on a thread, its head already in ----

    void serve(Conn& c) {
        const bool remote = is_remote_peer(c.peer);
        const std::size_t blank = c.head.find("\r\n\r\n");
        RequestHead head = parse_request_head(utf8::lossy(std::string_view(c.head).substr(0, blank)));
        head.body_prefix = c.head.substr(blank + 4);
        const bool head_only = head.method == "HEAD";
        if (head.host_repeated) {  // which of two hosts is meant cannot be told
            write_json(c.fd, 400, msg::kBadRequest, head_only);
            return;
        }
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

    bool download(RouteIo& io, const RequestHead& h, bool head_only, bool remote) {
        return remote ? serve_remote_download(io, state, h, head_only) : serve_download(io, h, head_only);
    }

    void route(int fd, const RequestHead& h, bool head_only, bool remote) {
        const bool get = h.method == "GET" || head_only;
        const std::string_view path = h.path;
        FdIo io{*this, fd};
        if (path == "/files" || path.starts_with("/files/")) {
            if (h.method == "POST")
                handle_file_upload(io, state, h);
            else if (get)
                download(io, h, head_only, remote);
            else
                write_json(fd, 405, msg::kUseGetPost, head_only);
            return;
        }
        for (std::string_view prefix : {"/artifacts/", "/output/", "/media/"})
            if (path.starts_with(prefix)) {
                if (get)
                    download(io, h, head_only, remote);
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

    void work(std::stop_token stop) {
        for (;;) {
            auto c = queue.recv(no_deadline, stop);
            if (!c) return;
            serve(*c);
            finish(c->fd);
        }
    }

    // The answer is out: our side is shut, and the loop drains what the peer
    // still sends (an unread body) before closing, so that the peer reads the
    // answer instead of a reset.
    void finish(int fd) {
        ::shutdown(fd, SHUT_WR);
        {
            std::lock_guard lock(handback_mu);
            if (!loop_done) {
                handed_back.push_back(fd);
                const std::uint64_t one = 1;
                (void)::write(wake_fd, &one, sizeof one);
                return;
            }
        }
        ::close(fd);
        --open;
    }

    // ---- the loop thread: accepting, heads, draining ----

    struct Slot {
        int fd = -1;
        std::string peer;
        std::string buf;
        Clock::time_point until;
        bool draining = false;
    };
    std::list<Slot> heads, drains;  // each oldest first, so by deadline too
    std::unordered_map<int, std::list<Slot>::iterator> slots;
    std::optional<Clock::time_point> accept_resume;  // accepting paused (out of descriptors) until then

    void watch(int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
            ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }

    void drop(std::list<Slot>::iterator it) {
        std::list<Slot>& list = it->draining ? drains : heads;
        slots.erase(it->fd);
        ::close(it->fd);  // leaves the epoll set with it
        list.erase(it);
        --open;
    }

    void start_drain(int fd) {
        ::shutdown(fd, SHUT_WR);
        drains.push_back(Slot{fd, {}, {}, Clock::now() + params.linger, true});
        slots[fd] = std::prev(drains.end());
        watch(fd, EPOLLIN | EPOLLRDHUP);
    }

    // An early answer (403 at admission, 503): small enough for the empty send buffer.
    void answer_early(int fd, int status, std::string_view body) {
        const std::string bytes =
            response_head(status, {{"Content-Type", "application/json; charset=utf-8"}}) + std::string(body);
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        start_drain(fd);
    }

    // Room for one more: the oldest draining connection, else the oldest
    // that has not finished its head, is closed. False when every held
    // connection is being served.
    bool make_room() {
        if (!drains.empty()) drop(drains.begin());
        else if (!heads.empty()) drop(heads.begin());
        else return false;
        return true;
    }

    void admit(int fd) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (++open > limit && !make_room()) {
            answer_early(fd, 503, msg::kBusy);
            return;
        }
        std::string peer = peer_text(fd);
        if (!client_allowed(peer, state.allow)) {
            VX_WARN(msg::kLog, msg::kRefused, peer);
            answer_early(fd, 403, msg::kForbidden);
            return;
        }
        heads.push_back(Slot{fd, std::move(peer), {}, Clock::now() + params.head_time, false});
        slots[fd] = std::prev(heads.end());
        watch(fd, EPOLLIN | EPOLLRDHUP);
    }

    void accept_some() {
        for (int i = 0; i < 256; ++i) {
            const int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                admit(fd);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            VX_WARN(msg::kLog, msg::kAcceptFailed, std::strerror(errno));
            if ((errno == EMFILE || errno == ENFILE) && make_room()) continue;
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener->fd(), nullptr);
            accept_resume = Clock::now() + std::chrono::milliseconds(50);
            return;
        }
    }

    void read_head(std::list<Slot>::iterator it) {
        Slot& s = *it;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return drop(it);
            const std::size_t from = s.buf.size() > 3 ? s.buf.size() - 3 : 0;
            s.buf.append(chunk, static_cast<std::size_t>(n));
            const std::size_t blank = s.buf.find("\r\n\r\n", from);
            if (blank == std::string::npos) {
                if (s.buf.size() > kMaxHeadBytes) return drop(it);
                continue;
            }
            if (blank + 4 > kMaxHeadBytes) return drop(it);
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
            Conn c{s.fd, std::move(s.peer), std::move(s.buf)};
            slots.erase(s.fd);
            heads.erase(it);
            const int fd = c.fd;
            if (!queue.try_send(std::move(c))) answer_early(fd, 503, msg::kBusy);
            return;
        }
    }

    void drain(std::list<Slot>::iterator it) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(it->fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return drop(it);
        }
    }

    int next_timeout_ms() const {
        std::optional<Clock::time_point> next = accept_resume;
        for (const auto* list : {&heads, &drains})
            if (!list->empty() && (!next || list->front().until < *next)) next = list->front().until;
        if (!next) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }

    void run_loop() {
        watch(listener->fd(), EPOLLIN);
        watch(stop_fd, EPOLLIN);
        watch(wake_fd, EPOLLIN);
        std::array<epoll_event, 256> events{};
        for (bool stopping = false; !stopping;) {
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), next_timeout_ms());
            if (n < 0 && errno != EINTR) {
                VX_ERROR(msg::kLog, msg::kListenFailed, std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == stop_fd) {
                    stopping = true;
                } else if (fd == wake_fd) {
                    std::uint64_t count;
                    (void)::read(wake_fd, &count, sizeof count);
                    std::vector<int> back;
                    {
                        std::lock_guard lock(handback_mu);
                        back.swap(handed_back);
                    }
                    for (int b : back) start_drain(b);
                } else if (fd == listener->fd()) {
                    accept_some();
                } else if (auto it = slots.find(fd); it != slots.end()) {
                    if (it->second->draining) drain(it->second);
                    else read_head(it->second);
                }
            }
            const auto now = Clock::now();
            for (auto* list : {&heads, &drains})
                while (!list->empty() && list->front().until <= now) drop(list->begin());
            if (accept_resume && *accept_resume <= now) {
                accept_resume.reset();
                watch(listener->fd(), EPOLLIN);
            }
        }
        while (!heads.empty()) drop(heads.begin());
        while (!drains.empty()) drop(drains.begin());
        std::vector<int> back;
        {
            std::lock_guard lock(handback_mu);
            loop_done = true;
            back.swap(handed_back);
        }
        for (int b : back) {
            ::close(b);
            --open;
        }
    }
};

std::unique_ptr<McpServer> McpServer::start(std::shared_ptr<Listener> listener, McpState state, ServerParams params) {
    auto impl = std::make_unique<Impl>(std::move(listener), std::move(state), params);
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (impl->stop_fd < 0 || impl->wake_fd < 0 || impl->epoll_fd < 0) {
        for (int fd : {impl->stop_fd, impl->wake_fd, impl->epoll_fd})
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    note_bound_endpoint(impl->state.host, impl->state.port);
    Impl* raw = impl.get();
    for (std::size_t i = 0; i < params.threads; ++i)
        raw->workers.emplace_back([raw](std::stop_token stop) {
            ::pthread_setname_np(::pthread_self(), "mcp-conn");
            raw->work(stop);
        });
    raw->loop = std::jthread([raw] {
        ::pthread_setname_np(::pthread_self(), "mcp-accept");
        raw->run_loop();
    });
    return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
    const std::uint64_t one = 1;
    (void)::write(impl_->stop_fd, &one, sizeof one);
    if (impl_->loop.joinable()) impl_->loop.join();
    for (auto& w : impl_->workers) w.request_stop();
    impl_->queue.close();
    impl_->workers.clear();
    while (auto c = impl_->queue.try_recv()) ::close(c->fd);
    for (int fd : {impl_->stop_fd, impl_->wake_fd, impl_->epoll_fd}) ::close(fd);
}

std::uint16_t McpServer::port() const { return impl_->listener->port(); }

std::size_t McpServer::open_connections() const { return impl_->open; }

}  // namespace vx::mcp

// The stand-in's server: an accept thread and one thread per connection,
// each reading requests (keep-alive), logging them and answering by the
// route's switches. Pauses wake at once when the server shuts down.
#include "vx/http_standin/server.h"

#include "vx/ascii.h"
#include "vx/file.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace vx::http_standin {
namespace {

using namespace std::chrono_literals;

// Serves scripted HTTP answers on a loopback socket, one thread per connection. Each connection
// loops through reading a request, recording it, picking its route and answering, until the answer
// or the client ends the connection. Threads work on their own copy of the route, while the
// script, reply counters, request log, open descriptors and thread list are shared under one
// mutex. Shutdown sets a flag under that mutex, wakes paused answers, breaks blocked socket calls
// and then joins the threads. The request struct below carries what was parsed from one request to
// the later steps.
struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // The name must be given in lower case, as the keys are stored. The pointer aims into the map,
    // so it holds only while this request lives and its headers stay unchanged.
    const std::string* header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

// Uses gmtime_r with a local tm because several connection threads may format dates at once. Time
// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A missing key and a value of the wrong type both give the fallback, so a mistyped switch acts as
// if it were absent.
uint64_t num(const Json& route, const char* key, uint64_t fallback = 0) {
    auto it = route.find(key);
    return it != route.end() && it->is_number() ? it->get<uint64_t>() : fallback;
}
bool flag(const Json& route, const char* key) {
    auto it = route.find(key);
    return it != route.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const Json& route, const char* key) {
    auto it = route.find(key);
    return it != route.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Impl final : public Server {
public:
    // Takes over a socket that is already listening and closes it in the destructor. The thread
    // starts in the body, after the member initializers, so it finds the script and the mutex
    // ready.
    Impl(int listener, uint16_t port, Json script, std::filesystem::path log)
        : listener_(listener), port_(port), script_(std::move(script)), log_path_(std::move(log)) {
        // sendfile has no MSG_NOSIGNAL: the serving threads block SIGPIPE (the
        // connection threads inherit the accept thread's mask), so a client
        // that hangs up mid-body gives EPIPE instead of killing the process
        // that runs the server. A signal left pending goes with its thread.
        accept_thread_ = std::thread([this] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            accept_loop();
        });
    }
    ~Impl() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Shutdown makes a blocked recv or send return, which lets the connection thread leave
            // its loop. The descriptors are not closed here: each thread closes its own.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        // Once the accept thread has ended, nothing can add to the thread list, so the swap below
        // catches every connection thread. The listener is closed after the join so that accept
        // never runs on a reused descriptor number.
        accept_thread_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // The threads are moved out and joined without the lock, because each one takes the
            // mutex to remove its descriptor before it ends. Joining under the lock would
            // deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    uint16_t port() const override { return port_; }
    // Answers already under way keep the route copy they took. The reply counters are keyed by a
    // route's position in the script, so they are cleared along with the old positions.
    void set_script(Json script) override {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
        reply_index_.clear();
    }
    // Returns a copy, so the caller can read it while connection threads go on recording.
    std::vector<Json> requests() const override {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Sends small writes at once instead of gathering them, so the pieces of a slow or
            // chunked body leave when they are written.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex_);
            // Checked under the lock that the destructor sets the flag with. A connection accepted
            // after the destructor went through the open descriptors would otherwise start a
            // thread nobody wakes.
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Sleeps up to `d`; false when the server is shutting down.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        // The wait gives the predicate's value, true meaning shutdown, hence the negation. The
        // mutex is released while waiting, so other connections go on during a long stall.
        return !wake_.wait_for(lock, d, [this] { return stopping_; });
    }

    // Loops because send may take only part of the bytes. False means the connection can't be used
    // any more, and callers pass that up to close it.
    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return true;
    }

    // Reads one request; false at the end of the connection.
    bool read_request(int fd, std::string& buffer, Request& req) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[8192];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
        std::string_view head(buffer.data(), end);
        size_t line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        // The target is what lies between the first and the last space, so "GET /a HTTP/1.1" gives
        // "/a". A line with fewer than two spaces ends the connection.
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
        req.method = std::string(first.substr(0, sp1));
        req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        // Each round starts at the line break before a header line. The last header has no break
        // of its own within the head, so the search gives npos, the rest is taken and the loop
        // ends.
        while (line_end != std::string_view::npos) {
            size_t next = head.find("\r\n", line_end + 2);
            std::string_view line = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                             : next - line_end - 2);
            line_end = next;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            // A repeated header name keeps the last value.
            req.headers[vx::ascii_lower(line.substr(0, colon))] = std::string(value);
        }
        // The head views point into the buffer, so this must come after the method, target and
        // headers have been copied out. The 4 covers the blank line's "\r\n\r\n".
        buffer.erase(0, end + 4);
        uint64_t length = 0;
        // Without the header, or when its value isn't a number, the length stays 0 and the body is
        // empty.
        if (auto* cl = req.header("content-length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
        while (buffer.size() < length) {
            char chunk[8192];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return true;
    }

    // Runs before the answer is sent, so a client that has received its answer can count on
    // finding the request in the log.
    void record(const Request& req) {
        auto opt = [&](const char* name) -> Json {
            auto* v = req.header(name);
            return v ? Json(*v) : Json(nullptr);
        };
        Json line = {{"method", req.method},       {"target", req.target},
                     {"range", opt("range")},      {"if_range", opt("if-range")},
                     {"user_agent", opt("user-agent")}, {"authorization", req.header("authorization") != nullptr},
                     {"body", req.body}};
        Json all = Json::object();
        for (const auto& [name, value] : req.headers) all[name] = value;
        line["headers"] = std::move(all);
        // The lock also covers the file write, which keeps lines from different connections whole
        // and in the same order as the list in memory.
        std::lock_guard lock(mutex_);
        if (!log_path_.empty()) {
            std::ofstream out(log_path_, std::ios::app);
            out << json::write(line) << '\n';
        }
        log_.push_back(std::move(line));
    }

    // The route for a request and, for POST replies, the reply to give.
    Json route_for(const Request& req) {
        const std::string path = req.target.substr(0, req.target.find('?'));
        std::lock_guard lock(mutex_);
        auto routes = script_.find("routes");
        if (routes == script_.end() || !routes->is_array()) return nullptr;
        for (size_t i = 0; i < routes->size(); ++i) {
            const Json& r = (*routes)[i];
            std::string method = text(r, "method");
            if (method.empty()) method = "GET";
            const std::string want = text(r, "path");  // with a '?' the query must match too
            // A route "/a" matches "/a?x=1", but a route "/a?x=1" matches that exact target only.
            // HEAD is also served by GET routes.
            if (want != (want.find('?') == std::string::npos ? path : req.target) || (method != req.method && !(method == "GET" && req.method == "HEAD")))
                continue;
            Json out = r;
            auto replies = r.find("replies");
            if (replies != r.end() && replies->is_array() && !replies->empty()) {
                // The counter starts at 0 and grows with each match, while the index is held at
                // the last reply: with two replies, requests get 0, 1, 1 and so on.
                size_t& k = reply_index_[i];
                const Json& reply = (*replies)[std::min(k, replies->size() - 1)];
                ++k;
                // The reply's fields overwrite the route's fields of the same name. What the reply
                // doesn't set, such as a stall, still comes from the route.
                for (auto it = reply.begin(); it != reply.end(); ++it) out[it.key()] = it.value();
            }
            return out;
        }
        return nullptr;
    }

    void serve(int fd) {
        std::string buffer;
        for (;;) {
            Request req;
            if (!read_request(fd, buffer, req)) break;
            record(req);
            if (!answer(fd, req)) break;
        }
        // The descriptor leaves the list and is closed under one lock. Otherwise the destructor
        // could shut down a number that the system had already given to something else.
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    static std::string head(long status, const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
        for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
        return out + "\r\n";
    }

    // Answers one request; false when the connection must close.
    bool answer(int fd, const Request& req) {
        Json route = route_for(req);
        if (route.is_null()) {
            return send_all(fd, head(404, {{"Content-Length", "9"}})) && send_all(fd, "not found");
        }
        if (uint64_t ms = num(route, "stall_before_headers_ms"); ms && !pause(std::chrono::milliseconds(ms)))
            return false;
        std::vector<std::pair<std::string, std::string>> headers;
        if (auto h = route.find("headers"); h != route.end() && h->is_object())
            for (auto it = h->begin(); it != h->end(); ++it) headers.emplace_back(it.key(), it.value().get<std::string>());
        if (std::string to = text(route, "redirect"); !to.empty()) {
            headers.emplace_back("Location", to);
            headers.emplace_back("Content-Length", "0");
            return send_all(fd, head(num(route, "status", 302), headers));
        }

        // The body's bytes: a file (by descriptor) or a text.
        int file = -1;
        vx::UniqueFd owned;  // the body's file, closed with the answer
        uint64_t size = 0;
        std::string body = text(route, "body");
        std::string path = text(route, "file");
        struct stat st{};
        if (!path.empty()) {
            auto opened = vx::open_file(path, O_RDONLY);
            if (!opened || ::fstat(opened->get(), &st) != 0) return send_all(fd, head(500, {{"Content-Length", "0"}}));
            owned = std::move(*opened);
            file = owned.get();
            size = uint64_t(st.st_size);
        } else {
            size = body.size();
        }

        long status = long(num(route, "status", 200));
        uint64_t from = 0;
        // Range handling sits inside this block because If-Range is compared with the validators
        // made here. A route with no_validators therefore sends the whole body.
        if (!flag(route, "no_validators")) {
            std::string etag = text(route, "etag");
            // Size and modification time in nanoseconds, both in hex. A text has no time, so a
            // 26-byte text gets "1a-0".
            if (etag.empty()) etag = fmt::format("\"{:x}-{:x}\"", size, file >= 0 ? uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec) : 0);
            std::string modified = http_date(file >= 0 ? st.st_mtim.tv_sec : 0);
            headers.emplace_back("ETag", etag);
            headers.emplace_back("Last-Modified", modified);
            auto* range = req.header("range");
            auto* if_range = req.header("if-range");
            // If-Range must equal the ETag or the date character for character. On a mismatch the
            // range is dropped and the client gets the full body with 200.
            bool range_applies = range && status == 200 && !flag(route, "ignore_range") &&
                                 (!if_range || *if_range == etag || *if_range == modified);
            if (range_applies && range->starts_with("bytes=")) {
                std::string_view spec = std::string_view(*range).substr(6);
                auto [p, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), from);
                // Only the start is read: "bytes=100-" on 1000 bytes gives "bytes 100-999/1000",
                // and an end after the dash has no effect. A form without a start, such as
                // "bytes=-500", falls back to the whole body with 200.
                if (ec != std::errc() || p == spec.data() + spec.size() || *p != '-') from = 0;
                else if (from >= size) {
                    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
                    headers.emplace_back("Content-Length", "0");
                    return send_all(fd, head(416, headers));
                } else {
                    status = 206;
                    uint64_t start = num(route, "content_range_start", from);
                    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, size - 1, size));
                }
            }
        }
        const bool chunked = flag(route, "chunked");
        const bool no_length = flag(route, "no_length");
        if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
        else if (no_length) headers.emplace_back("Connection", "close");
        else headers.emplace_back("Content-Length", fmt::format("{}", size - from));
        if (!send_all(fd, head(status, headers))) return false;
        // HEAD stops after the headers, which are the ones GET would have had, Content-Length
        // included.
        if (req.method == "HEAD") return !no_length;

        // UINT64_MAX stands for a switch that is off, which leaves 0 usable: close_after 0 closes
        // right after the headers, and flip_byte 0 inverts the first byte.
        const uint64_t close_after = route.contains("close_after") ? num(route, "close_after") : UINT64_MAX;
        const uint64_t stall_after = route.contains("stall_after") ? num(route, "stall_after") : UINT64_MAX;
        const uint64_t stall_ms = num(route, "stall_ms");
        const uint64_t flip = route.contains("flip_byte") ? num(route, "flip_byte") : UINT64_MAX;
        const uint64_t rate = num(route, "rate");
        // sendfile passes the bytes on without showing them, so a switch that cuts, changes,
        // frames or paces them needs the loop further down.
        const bool plain = file >= 0 && !chunked && close_after == UINT64_MAX && stall_after == UINT64_MAX &&
                           flip == UINT64_MAX && rate == 0;
        if (plain) {
            off_t off = off_t(from);
            while (uint64_t(off) < size) {
                // sendfile moves the offset itself and may send less than asked. A result of 0
                // before the end means the file has shrunk, and closing shows the client that the
                // body is short.
                ssize_t n = ::sendfile(fd, file, &off, size_t(std::min<uint64_t>(size - uint64_t(off), 1u << 30)));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            return !no_length;
        }
        // Counts from the start of this answer, while pos is the offset in the whole body. For a
        // range from 100, close_after 50 sends bytes 100 to 149, but flip_byte 120 still means
        // byte 120 of the body.
        uint64_t sent = 0;  // body bytes sent
        uint64_t pos = from;
        bool stalled = false;
        const auto began = std::chrono::steady_clock::now();
        std::string chunk;
        while (pos < size) {
            if (sent >= close_after) return false;
            if (!stalled && sent >= stall_after) {
                stalled = true;
                if (!pause(std::chrono::milliseconds(stall_ms))) return false;
            }
            uint64_t n = std::min<uint64_t>({size - pos, 64 * 1024, close_after - sent});
            // Ends a piece exactly at the stall point: with stall_after 100000 the pieces are
            // 65536 and 34464 bytes, then comes the pause.
            if (stall_after > sent) n = std::min(n, stall_after - sent);
            // About 20 pieces a second, so rate 1000 sends 50 bytes at a time. The minimum of 1
            // keeps rates below 20 from giving empty pieces that would never advance.
            if (rate) n = std::min<uint64_t>(n, std::max<uint64_t>(1, rate / 20));
            chunk.resize(n);
            if (file >= 0) {
                ssize_t got = ::pread(file, chunk.data(), n, off_t(pos));
                if (got <= 0) return false;
                chunk.resize(size_t(got));
            } else {
                chunk.assign(body, pos, n);
            }
            // The test is on body offsets and the index on the piece. Both bounds are needed
            // because the byte falls into one piece at most.
            if (flip >= pos && flip < pos + chunk.size()) chunk[flip - pos] = char(~chunk[flip - pos]);
            bool ok = chunked ? send_all(fd, fmt::format("{:x}\r\n", chunk.size())) && send_all(fd, chunk) &&
                                    send_all(fd, "\r\n")
                              : send_all(fd, chunk);
            if (!ok) return false;
            pos += chunk.size();
            sent += chunk.size();
            if (rate) {
                // The due time comes from the total sent, so small delays don't add up: at rate
                // 1000, 50 bytes are due 50 ms after the start. The extra millisecond makes up for
                // the cast rounding down.
                auto due = began + std::chrono::microseconds(sent * 1000000 / rate);
                auto now = std::chrono::steady_clock::now();
                if (due > now && !pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + 1ms))
                    return false;
            }
        }
        // The zero-size chunk ends a complete body. Early returns skip it, which lets the client
        // tell a cut body from a finished one.
        if (chunked && !send_all(fd, "0\r\n\r\n")) return false;
        return !no_length;
    }

    int listener_;
    uint16_t port_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Json script_;
    std::map<size_t, size_t> reply_index_;
    std::filesystem::path log_path_;
    std::vector<Json> log_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

}  // namespace

// The path is appended as it is, so it must bring its own leading slash.
std::string Server::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Json script, std::filesystem::path log) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname below reads back which one it
    // was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved before close, which may change errno.
        std::string err = std::strerror(errno);
        ::close(fd);
        return std::unexpected(fmt::format("bind 127.0.0.1:0: {}", err));
    }
    // The socket is already listening, so clients can connect as soon as this returns, even if the
    // accept thread hasn't run yet. The server object now owns the descriptor.
    return std::make_unique<Impl>(fd, ntohs(addr.sin_port), std::move(script), std::move(log));
}

}  // namespace vx::http_standin

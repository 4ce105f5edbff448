// The test client of test_client.h over plain blocking sockets and poll():
// small enough to read at a glance, strict enough to see a broken answer.
#include "vx/http/test_client.h"

#include "vx/testing/wait.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vx::http::testing {

using Clock = std::chrono::steady_clock;

// Connects over IPv4 to the loopback address. The result takes the descriptor only after every
// step has succeeded; on failure the raw descriptor is closed here, because the returned object
// does not yet own it.
Socket Socket::connect(std::uint16_t port, const char* from) {
    Socket s;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return s;
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return s;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return s;
    }
    s.fd_ = fd;
    return s;
}

Socket::~Socket() { close(); }
// Leaving -1 behind keeps the two destructors from closing the same descriptor. Bytes already read
// move along, since they belong to that connection.
Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffered_(std::move(o.buffered_)) {}
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        buffered_ = std::move(o.buffered_);
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes must go with the connection, or they would be parsed as the start of the next
    // one's answer.
    buffered_.clear();
}

bool Socket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the test process. A send may take only part of the bytes, so the loop drops
        // what went out and goes on.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Returns the count of bytes read, 0 when the peer closed or reset the connection, and -1 on the
// deadline or another error. The deadline is absolute, so retries and repeated calls share one
// time budget.
long Socket::read_some(char* buf, size_t n, Clock::time_point deadline) {
    while (true) {
        // Rounding up matters: with 0.3 ms left, truncation would give 0 and report the deadline
        // too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == ECONNRESET ? 0 : -1;
        return got;
    }
}

// Parses one response from the front of buffered_ and leaves any bytes after a delimited body
// there for the next call. One deadline covers head and body together.
std::optional<ClientResponse> Socket::read_response(std::chrono::milliseconds timeout, bool head_only) {
    const auto deadline = Clock::now() + vx::testing::scaled(timeout);
    char buf[65536];
    // More bytes into buffered_; false on close or deadline.
    auto more = [&] {
        long n = read_some(buf, sizeof buf, deadline);
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!more()) return std::nullopt;
    ClientResponse r;
    // Keeps the line end of the last header line but not the blank line, so the field loop below
    // finds a "\r\n" after each line.
    r.head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    std::string_view head = r.head;
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    // In "HTTP/1.1 200 OK" the code occupies offsets 9 to 11, hence the minimum of 12 characters.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    for (size_t at = eol + 2; at < head.size();) {
        size_t next = head.find("\r\n", at);
        std::string_view line = head.substr(at, next - at);
        size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
        at = next + 2;
    }
    // These answers carry no body even if a Content-Length is present; waiting for one would use
    // up the timeout. A 1xx answer is returned by itself, and the final one is left to the next
    // call.
    if (head_only || r.status < 200 || r.status == 204 || r.status == 304) return r;
    const std::string* te = r.field("Transfer-Encoding");
    if (te && has_token(*te, "chunked")) {
        while (true) {
            size_t line_end;
            while ((line_end = buffered_.find("\r\n")) == std::string::npos)
                if (!more()) return std::nullopt;
            size_t size = std::stoul(buffered_.substr(0, line_end), nullptr, 16);
            // A chunk is its size line, its data and a closing line end. For "5\r\nhello\r\n",
            // line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes must be present; the data starts at
            // offset 3.
            while (buffered_.size() < line_end + 2 + size + 2)
                if (!more()) return std::nullopt;
            r.body += buffered_.substr(line_end + 2, size);
            buffered_.erase(0, line_end + 2 + size + 2);
            if (size == 0) return r;
        }
    }
    if (const std::string* cl = r.field("Content-Length")) {
        size_t size = std::stoul(*cl);
        while (buffered_.size() < size)
            if (!more()) return std::nullopt;
        r.body = buffered_.substr(0, size);
        buffered_.erase(0, size);
        return r;
    }
    // With neither chunks nor a length, the body is whatever arrives until more() gives up.
    while (more()) {
    }
    r.body = std::exchange(buffered_, {});
    return r;
}

std::string Socket::read_to_close(std::chrono::milliseconds timeout) {
    std::string out = std::exchange(buffered_, {});
    read_while(
        [&](std::string_view b) {
            out += b;
            return true;
        },
        timeout);
    return out;
}

// Returns true when the callback asked to stop by returning false, and false when reading ended
// first. The view passed in is valid only during the call.
bool Socket::read_while(const std::function<bool(std::string_view)>& on_bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + vx::testing::scaled(timeout);
    if (!buffered_.empty() && !on_bytes(std::exchange(buffered_, {}))) return true;
    char buf[65536];
    while (true) {
        long n = read_some(buf, sizeof buf, deadline);
        if (n <= 0) return false;
        if (!on_bytes(std::string_view(buf, static_cast<size_t>(n)))) return true;
    }
}

// Discards incoming data while waiting for the end; a reset counts as closed too, because
// read_some reports it as 0.
bool Socket::closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + vx::testing::scaled(timeout);
    char buf[65536];
    while (true) {
        long n = read_some(buf, sizeof buf, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

std::string request_text(std::string_view method, std::string_view target, std::uint16_t port, const Fields& fields,
                         std::string_view body) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port);
    for (const auto& f : fields) out += fmt::format("{}: {}\r\n", f.name, f.value);
    // An empty body gets no Content-Length, so a test that needs an explicit zero must pass it in
    // fields.
    if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    return out;
}

std::optional<ClientResponse> Client::request(std::string_view method, std::string_view target, const Fields& fields,
                                              std::string_view body) {
    std::string text = request_text(method, target, port_, fields, body);
    // The second attempt sends the whole request again after any failed send or read, so the
    // server may see it twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket_.valid()) socket_ = Socket::connect(port_);
        if (!socket_.valid()) return std::nullopt;
        if (socket_.send(text)) {
            auto r = socket_.read_response(10s, method == "HEAD");
            if (r) {
                const std::string* c = r->field("Connection");
                // Closing now makes the next request open a new connection instead of spending an
                // attempt on this one.
                if (c && has_token(*c, "close")) socket_.close();
                return r;
            }
        }
        socket_.close();  // the server closed a kept connection: once more on a new one
    }
    return std::nullopt;
}

}  // namespace vx::http::testing

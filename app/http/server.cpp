// The server of server.h on Asio: one io_context run by a fixed set of
// threads; an acceptor that takes connections with accept4 (close-on-exec,
// TCP_NODELAY) within the cap, closing one that waits without a request in
// progress (a head not yet whole, a body whose head no check let through,
// kept alive between requests, or lingering after an answer) to make room,
// the longest waiting of the peer that holds the most such (waiting.h), and
// starts each connection on its own thread (a raw head already in is read and
// handed over there); and one strand per connection that reads and parses a
// request under its deadlines, has the caller check its head before reading
// its body, hands it over, and writes the answer (head as set, body from
// memory, files or a stream) before the next request.
// Answers and stream bytes from other threads reach the strand by post,
// behind a gate that closes when the server stops; an answer given on another
// thread while the strand is idle is written there at once instead (see
// Connection::answer_outside).
#include "vx/http/server.h"

#include "request_parser.h"
#include "waiting.h"
#include "vx/fd_limit.h"
#include "vx/http/listener.h"
#include "vx/log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Ms = std::chrono::milliseconds;

namespace detail {

constexpr std::string_view kLog = "vexlume::http";
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;
constexpr std::uint64_t kSendfileFrom = 64 * 1024;  // smaller file spans are copied into the batch with the head

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Open while the server runs; answers and stream bytes are posted only
// through it, so nothing reaches the io_context once stop() has begun.
struct Gate {
    std::mutex mu;
    std::atomic<bool> open{true};  // set under mu; read without it only by answers written off the strand
};

class Connection;

std::string_view reason_of(unsigned status) {
    auto r = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
    return r == "<unknown-status>" ? std::string_view{} : std::string_view(r.data(), r.size());
}

// A field the peer would read as more than one (CR, LF, NUL) or a name that
// is not a token makes the whole head unsafe to send. One look at each byte:
// find_first_of would go through the set of bytes again for every byte.
bool safe_fields(const Fields& fields) {
    auto breaks = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& f : fields) {
        if (f.name.empty()) return false;
        for (unsigned char c : f.name)
            if (breaks(c) || c == ':' || c == ' ' || c == '\t') return false;
        for (unsigned char c : f.value)
            if (breaks(c)) return false;
    }
    return true;
}

std::string head_text(const Response& r) {
    std::string_view reason = r.reason.empty() ? reason_of(r.status) : std::string_view(r.reason);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
    for (const auto& f : r.fields) {
        out += f.name;
        out += ": ";
        out += f.value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::optional<std::uint64_t> content_length(const Fields& fields) {
    const std::string* v = find_field(fields, "Content-Length");
    if (!v || v->empty() || v->size() > 19 || v->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(*v);
}

bool is_chunked(const Fields& fields) {
    const std::string* te = find_field(fields, "Transfer-Encoding");
    return te && has_token(*te, "chunked");
}

Response internal_error() {
    Response r;
    r.status = 500;
    r.add("Content-Length", "0");
    return r;
}

class StreamImpl final : public Stream {
public:
    StreamImpl(std::weak_ptr<Connection> conn, std::shared_ptr<Gate> gate, size_t limit,
               std::function<void()> on_close)
        : conn_(std::move(conn)), gate_(std::move(gate)), limit_(limit), on_close_(std::move(on_close)) {}

    bool write(std::string bytes) override;
    void close() override;
    bool is_open() const override {
        std::lock_guard lock(mu_);
        return open_ && !ending_;
    }

    // The connection's side, on its strand.
    std::string take(bool& ending) {
        std::lock_guard lock(mu_);
        flush_posted_ = false;
        ending = ending_;
        return std::exchange(pending_, {});
    }
    // The stream has ended: later writes fail; the close callback, once.
    std::function<void()> detach() {
        std::lock_guard lock(mu_);
        open_ = false;
        return std::exchange(on_close_, {});
    }

private:
    void post_locked(bool close_connection);

    mutable std::mutex mu_;
    std::weak_ptr<Connection> conn_;
    std::shared_ptr<Gate> gate_;
    size_t limit_;
    std::function<void()> on_close_;
    std::string pending_;
    bool open_ = true, ending_ = false, flush_posted_ = false;
};

}  // namespace detail

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Params params;
    Handler handler;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::strand<asio::io_context::executor_type> accept_strand;
    tcp::acceptor acceptor;
    asio::steady_timer accept_pause;
    std::vector<std::thread> threads;
    std::shared_ptr<detail::Gate> gate = std::make_shared<detail::Gate>();
    std::uint16_t port = 0;
    std::mutex stop_mu;

    size_t limit = 0;  // connections held at most

    mutable std::mutex mu;  // the registry below
    std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> connections;
    // The connections without a request in progress (no head let through yet).
    detail::Waiting<std::weak_ptr<detail::Connection>> waiting;
    size_t total = 0;

    Core(Params p, Handler h)
        : params(std::move(p)),
          handler(std::move(h)),
          ioc(static_cast<int>(std::max<size_t>(1, params.threads))),
          work(ioc.get_executor()),
          accept_strand(ioc.get_executor()),
          acceptor(accept_strand),
          accept_pause(accept_strand),
          limit(params.max_connections ? params.max_connections : connection_limit()) {}

    std::expected<void, std::string> listen();
    void wait_accept();
    bool accept_ready();  // false: out of descriptors, pause
    bool admit();
    // A connection begins to wait for a head (its key in `waiting`), or stops.
    std::uint64_t wait(const std::string& peer, std::weak_ptr<detail::Connection> c);
    void busy(std::uint64_t key);
    void forget(detail::Connection* c, std::optional<std::uint64_t> key);
    void stop();
};

namespace detail {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Core> core, tcp::socket sock, std::string peer)
        : core_(std::move(core)),
          p_(core_->params),
          sock_(std::move(sock)),
          timer_(sock_.get_executor()),
          peer_(std::move(peer)) {}
    ~Connection() { core_->forget(this, wait_key_); }
    // Set once, before start(): the connection waits for its first head from its accept on.
    void set_wait_key(std::uint64_t key) { wait_key_ = key; }

    auto executor() { return sock_.get_executor(); }
    bool on_strand() {
        auto* s = sock_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
        return !s || s->running_in_this_thread();  // unknown: take the strand's way
    }
    // Runs on the acceptor's thread: nothing of the connection is in flight
    // yet, and what it starts finds the state under mu_.
    void start() {
        locked([&] { next_request(); });
    }
    // Answers at once, before any request is read; then lingers and closes.
    void start_with(Response r) {
        asio::dispatch(executor(), [self = shared_from_this(), r = std::move(r)]() mutable {
            std::lock_guard lock(self->mu_);
            self->phase_ = Phase::handling;
            self->keep_alive_ = false;
            self->answer(std::move(r));
        });
    }
    const std::string& peer() const { return peer_; }

    // The connection's state is touched only under mu_: by the strand's
    // handlers (which the strand runs one at a time, so the lock is theirs but
    // for an answer from outside) and by answer_outside. A handler that finds
    // the connection waiting for its answer therefore never runs beside the
    // thread that writes that answer.
    std::mutex mu_;
    std::unique_lock<std::mutex>* held_ = nullptr;  // the strand handler's lock, for handle()

    // Runs a strand handler's body under mu_ in a way that lets handle() give
    // the lock up before it hands the request over (it touches nothing after),
    // so the thread that answers finds it free. Bodies that can reach handle()
    // run through here; the others simply lock.
    template <class F>
    void locked(F&& body) {
        std::unique_lock lock(mu_);
        held_ = &lock;
        body();
        if (lock.owns_lock()) held_ = nullptr;
    }

    // On another thread, while the request is handled: writes the answer at
    // once and restarts the read when the strand is idle. False (and `r`
    // untouched) when a handler of the connection holds it; post it then.
    bool answer_outside(Response& r);

    // Under mu_.
    void close();
    // Closed to make room when it still waits under the key it was chosen by.
    void evict(std::uint64_t key) {
        if (wait_key_ == key) close();
    }
    void answer(Response r);
    // Raw heads: at most `max` more bytes of the request for the handler.
    using BodyDone = std::function<void(Reply::Read, std::string, int)>;
    void read_body(std::size_t max, Ms timeout, BodyDone done);
    void open_stream(Response head, std::shared_ptr<StreamImpl> stream);
    void pump();

private:
    enum class Phase { reading, handling, writing, streaming, lingering, closed };

    void next_request();
    void parse();
    // The head is whole: the caller's check and the declared length, before
    // any of the body is read. False when it was answered.
    bool check_head();
    // The caller's check of a whole head: true when it refused it, its
    // answer sent at once, the body never read.
    bool refused(const Request& head);
    // The body's deadline: body_timeout from its head, and the time what it
    // announced so far takes at min_body_rate.
    void arm_body();
    void parse_raw();
    void hand_over(Request request);
    void read_request();
    void handle();
    void refuse(error_code ec);
    // Checks the handler's head; false (after logging) when it cannot be sent.
    bool sendable(const Response& r, bool& framed) const;
    void queue_body(std::vector<BodyPart>& body, bool chunked);
    void refill_from_stream();
    void written();
    void send_file();
    void watch_peer();
    void linger();
    // The deadline of the current wait (idle, head, body read, write,
    // linger): its passing closes the connection.
    // `first_wait`: when no wait is in flight, the one begun fires this soon
    // (never later than the deadline), so that a shorter deadline set before
    // then only moves the field.
    void arm(Ms d, std::optional<Ms> first_wait = std::nullopt);
    void disarm();
    void wait_deadline(asio::steady_timer::time_point at);
    // Raw heads: what the socket holds now, read without a round through the
    // io_context: the bytes read, 0 when it holds none yet, -1 when the
    // connection closed.
    ssize_t read_now();

    std::shared_ptr<Server::Core> core_;
    const Params& p_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    std::uint64_t timer_gen_ = 0;  // the wait in flight; older ones are stale
    bool timer_waiting_ = false;
    std::optional<asio::steady_timer::time_point> deadline_;
    std::string peer_;
    std::optional<std::uint64_t> wait_key_;  // while no request is in progress
    Phase phase_ = Phase::reading;

    beast::flat_buffer in_;
    std::optional<RequestParser> parser_;
    bool head_started_ = false;
    bool head_checked_ = false;
    asio::steady_timer::time_point body_from_{};
    bool keep_alive_ = false;
    bool head_only_ = false;

    std::deque<BodyPart> out_;
    std::string batch_;
    bool writing_ = false;
    bool reading_ = false;  // a watch read in flight
    bool outside_ = false;  // running answer_outside: write what the socket takes now

    std::shared_ptr<StreamImpl> stream_;
    bool chunked_stream_ = false;
    bool stream_end_queued_ = false;
    std::array<char, 4096> discard_{};

    bool sendfile_failed_ = false;
    std::size_t scanned_ = 0;  // raw heads: bytes searched for the blank line
    bool body_reading_ = false, body_timed_out_ = false;
    std::string body_buf_;
};

}  // namespace detail

// ---- Reply ------------------------------------------------------------------

struct Reply::State {
    std::shared_ptr<detail::Connection> conn;
    std::shared_ptr<detail::Gate> gate;
    size_t stream_limit = 0;
    bool answered = false;

    void deliver(Response r) {
        answered = true;
        if (!conn->on_strand()) {
            // A stop that closes the gate after this posts the connection's
            // close, which waits for mu_: it runs after this answer (and ends
            // the read it started) or finds the answer dropped.
            if (!gate->open.load(std::memory_order_acquire)) return;
            if (conn->answer_outside(r)) return;
        }
        std::lock_guard lock(gate->mu);
        if (!gate->open) return;
        asio::post(conn->executor(), [c = conn, r = std::move(r)]() mutable {
            std::lock_guard l(c->mu_);
            c->answer(std::move(r));
        });
    }
    ~State() {
        if (!answered) deliver(detail::internal_error());
    }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

void Reply::send(Response response) {
    if (!state_ || state_->answered) return;
    state_->deliver(std::move(response));
    state_.reset();
}

void Reply::drop() {
    if (!state_ || state_->answered) return;
    state_->answered = true;
    {
        std::lock_guard lock(state_->gate->mu);
        if (state_->gate->open)
            asio::post(state_->conn->executor(), [c = state_->conn] {
                std::lock_guard l(c->mu_);
                c->close();
            });
    }
    state_.reset();
}

Reply::Read Reply::read_some(std::string& into, std::size_t max, Ms timeout, int& error) {
    error = ENOTCONN;
    if (!state_ || state_->answered) return Read::failed;
    using Got = std::tuple<Read, std::string, int>;
    auto promise = std::make_shared<std::promise<Got>>();
    auto future = promise->get_future();
    {
        std::lock_guard lock(state_->gate->mu);
        if (!state_->gate->open) return Read::failed;
        asio::post(state_->conn->executor(), [c = state_->conn, max, timeout, promise] {
            std::lock_guard l(c->mu_);
            c->read_body(max, timeout, [promise](Read r, std::string got, int e) {
                promise->set_value(Got{r, std::move(got), e});
            });
        });
    }
    try {
        auto [read, got, e] = future.get();
        into += got;
        error = e;
        return read;
    } catch (const std::future_error&) {  // the server stopped before the read ran
        return Read::failed;
    }
}

std::shared_ptr<Stream> Reply::stream(Response head, std::function<void()> on_close) {
    if (!state_ || state_->answered) return nullptr;
    auto stream = std::make_shared<detail::StreamImpl>(state_->conn, state_->gate, state_->stream_limit,
                                                       std::move(on_close));
    state_->answered = true;
    {
        std::lock_guard lock(state_->gate->mu);
        if (state_->gate->open)
            asio::post(state_->conn->executor(), [c = state_->conn, head = std::move(head), stream]() mutable {
                std::lock_guard l(c->mu_);
                c->open_stream(std::move(head), std::move(stream));
            });
        else
            stream->detach();
    }
    state_.reset();
    return stream;
}

// ---- streams ----------------------------------------------------------------

namespace detail {

bool StreamImpl::write(std::string bytes) {
    std::lock_guard lock(mu_);
    if (!open_ || ending_) return false;
    if (pending_.size() + bytes.size() > limit_) {
        // The peer does not keep up: drop it rather than hold its backlog.
        open_ = false;
        pending_.clear();
        post_locked(true);
        return false;
    }
    pending_ += bytes;
    if (!flush_posted_) {
        flush_posted_ = true;
        post_locked(false);
    }
    return true;
}

void StreamImpl::close() {
    std::lock_guard lock(mu_);
    if (!open_ || ending_) return;
    ending_ = true;
    post_locked(false);
}

void StreamImpl::post_locked(bool close_connection) {
    auto c = conn_.lock();
    if (!c) return;
    std::lock_guard gate(gate_->mu);
    if (!gate_->open) return;
    asio::post(c->executor(), [c, close_connection] {
        std::lock_guard l(c->mu_);
        if (close_connection) c->close();
        else c->pump();
    });
}

// ---- connections --------------------------------------------------------------

void Connection::next_request() {
    if (!wait_key_) wait_key_ = core_->wait(peer_, weak_from_this());
    phase_ = Phase::reading;
    head_started_ = false;
    head_checked_ = false;
    if (p_.raw_heads) {
        scanned_ = 0;
        head_started_ = true;
        // One request, then the linger: a wait that fires within the linger
        // leaves the linger's deadline, set after a quick answer, to the field.
        arm(p_.head_timeout, std::min(p_.head_timeout, p_.linger));
        return parse_raw();
    }
    parser_.emplace(p_, peer_);
    parse();
}

void Connection::parse_raw() {
    std::string_view got;
    size_t blank;
    for (;;) {
        got = std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
        blank = got.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
        if (blank != std::string_view::npos) break;
        if (got.size() > p_.max_head_bytes) return close();
        scanned_ = got.size();
        // What has come in already is read here; only a wait goes through the io_context.
        const ssize_t n = read_now();
        if (n < 0) return;
        if (n == 0) return read_request();
    }
    if (blank + 4 > p_.max_head_bytes) return close();
    Request request;
    request.head.assign(got.substr(0, blank));
    request.peer = peer_;
    // The first two words of the first line, for the body a HEAD suppresses.
    std::string_view line = std::string_view(request.head).substr(0, request.head.find('\n'));
    std::string* words[] = {&request.method, &request.target};
    for (std::string* word : words) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string_view::npos) break;
        line.remove_prefix(i);
        size_t j = std::min(line.find_first_of(" \t"), line.size());
        word->assign(line.substr(0, j));
        line.remove_prefix(j);
    }
    if (request.target.ends_with('\r')) request.target.pop_back();
    if (request.method.ends_with('\r')) request.method.pop_back();
    keep_alive_ = false;
    if (refused(request)) return;
    request.body.assign(got.substr(blank + 4));
    in_.consume(in_.size());
    hand_over(std::move(request));
}

void Connection::parse() {
    if (p_.raw_heads) return parse_raw();
    while (in_.size() > 0) {
        if (!head_started_) {
            head_started_ = true;
            arm(p_.head_timeout);
        }
        error_code ec;
        size_t n = parser_->put(in_.data(), ec);
        in_.consume(n);
        if (ec == beast::http::error::need_more) break;
        if (ec) return refuse(ec);
        if (!head_checked_ && parser_->is_header_done() && !check_head()) return;
        if (parser_->is_done()) return handle();
        if (n == 0) break;
    }
    if (head_checked_) arm_body();
    else if (!head_started_) arm(p_.idle_timeout);
    read_request();
}

bool Connection::refused(const Request& head) {
    if (!p_.check_head) return false;
    auto refusal = p_.check_head(head);
    if (!refusal) return false;
    // Answered as the limits are: the connection keeps its place among those
    // that can make room.
    head_only_ = head.method == "HEAD";
    keep_alive_ = false;
    phase_ = Phase::handling;
    answer(std::move(*refusal));
    return true;
}

bool Connection::check_head() {
    head_checked_ = true;
    if (refused(parser_->request())) return false;
    if (parser_->announced() > p_.max_body_bytes) {
        refuse(beast::http::error::body_limit);
        return false;
    }
    // A head the caller let through is a request in progress; without a
    // check nothing vouches for it until it is whole.
    if (p_.check_head && wait_key_) core_->busy(*std::exchange(wait_key_, std::nullopt));
    parser_->eager(true);
    body_from_ = asio::steady_timer::clock_type::now();
    return true;
}

void Connection::arm_body() {
    const auto until = body_from_ + body_time(parser_->announced(), p_.body_timeout, p_.min_body_rate);
    arm(std::chrono::duration_cast<Ms>(until - asio::steady_timer::clock_type::now()));
}

ssize_t Connection::read_now() {
    const auto room = in_.prepare(kReadChunk);
    ssize_t n;
    do n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {
        close();  // the peer left
        return -1;
    }
    in_.commit(static_cast<size_t>(n));
    return n;
}

void Connection::read_request() {
    sock_.async_read_some(in_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
        self->locked([&] {
            if (self->phase_ != Phase::reading) return;
            if (ec) return self->close();  // the peer left, or the deadline closed the socket
            self->in_.commit(n);
            self->parse();
        });
    });
}

void Connection::handle() {
    keep_alive_ = parser_->keep_alive();
    hand_over(parser_->take());
}

void Connection::hand_over(Request request) {
    disarm();
    if (wait_key_) core_->busy(*std::exchange(wait_key_, std::nullopt));
    phase_ = Phase::handling;
    request.peer = peer_;
    head_only_ = request.method == "HEAD";
    auto state = std::make_shared<Reply::State>();
    state->conn = shared_from_this();
    state->gate = core_->gate;
    state->stream_limit = p_.max_stream_queue;
    const Handler& handler = core_->handler;
    // The last step of every path that reaches here: from now on the answer
    // may come from another thread, which needs the lock.
    if (auto* lock = std::exchange(held_, nullptr)) lock->unlock();
    try {
        handler(std::move(request), Reply(std::move(state)));
    } catch (const std::exception& e) {
        VX_ERROR(kLog, "[http] handler failed: {}", e.what());  // the dropped reply answers 500
    } catch (...) {
        VX_ERROR(kLog, "[http] handler failed");
    }
}

// An early answer: the connection keeps its place among those that can make
// room while the answer goes out and it lingers.
void Connection::refuse(error_code ec) {
    disarm();
    unsigned status = parser_->refusal()                          ? parser_->refusal()
                      : ec == beast::http::error::header_limit ? 431
                      : ec == beast::http::error::body_limit   ? 413
                                                               : 400;
    out_.clear();
    out_.push_back(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                               reason_of(status)));
    keep_alive_ = false;
    phase_ = Phase::writing;
    pump();
}

bool Connection::sendable(const Response& r, bool& framed) const {
    if (!safe_fields(r.fields) || r.status < 100 || r.status > 999 ||
        r.reason.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        VX_ERROR(kLog, "[http] refused to send a response head with a broken field or status");
        return false;
    }
    bool no_body = head_only_ || r.status < 200 || r.status == 204 || r.status == 304;
    auto length = content_length(r.fields);
    if (!no_body && length && !is_chunked(r.fields) && *length != r.body_size()) {
        VX_ERROR(kLog, "[http] Content-Length {} does not match a body of {} bytes", *length, r.body_size());
        return false;
    }
    const std::string* connection = find_field(r.fields, "Connection");
    framed = (no_body || length || is_chunked(r.fields)) && !(connection && has_token(*connection, "close"));
    return true;
}

void Connection::queue_body(std::vector<BodyPart>& body, bool chunked) {
    for (auto& part : body) {
        std::uint64_t n = std::holds_alternative<std::string>(part) ? std::get<std::string>(part).size()
                                                                     : std::get<FilePart>(part).length;
        if (n == 0) continue;
        if (chunked) out_.push_back(fmt::format("{:x}\r\n", n));
        out_.push_back(std::move(part));
        if (chunked) out_.push_back(std::string("\r\n"));
    }
}

bool Connection::answer_outside(Response& r) {
    // A strand handler holds mu_ for a moment (most often the one that handed
    // the request over, returning): wait that out, but never sleep on it.
    std::unique_lock lock(mu_, std::defer_lock);
    for (int i = 0; !lock.try_lock(); ++i) {
        if (i == 256) return false;
        cpu_relax();
    }
    outside_ = true;
    answer(std::move(r));
    outside_ = false;
    return true;
}

void Connection::answer(Response r) {
    if (phase_ != Phase::handling) return;  // the connection closed meanwhile
    bool framed = false;
    if (!sendable(r, framed)) {
        r = internal_error();
        framed = true;
    }
    keep_alive_ = keep_alive_ && framed;
    out_.push_back(head_text(r));
    bool no_body = head_only_ || r.status < 200 || r.status == 204 || r.status == 304;
    if (!no_body) {
        bool chunked = is_chunked(r.fields);
        queue_body(r.body, chunked);
        if (chunked) out_.push_back(std::string("0\r\n\r\n"));
    }
    phase_ = Phase::writing;
    pump();
}

void Connection::read_body(std::size_t max, Ms timeout, BodyDone done) {
    if (phase_ != Phase::handling || body_reading_) return done(Reply::Read::failed, {}, ENOTCONN);
    if (max == 0) return done(Reply::Read::ok, {}, 0);
    body_reading_ = true;
    body_timed_out_ = false;
    body_buf_.resize(max);
    arm(timeout);
    sock_.async_read_some(asio::buffer(body_buf_), [self = shared_from_this(), done = std::move(done)](error_code ec,
                                                                                                     size_t n) {
        std::lock_guard lock(self->mu_);
        self->body_reading_ = false;
        self->disarm();
        if (!ec) return done(Reply::Read::ok, self->body_buf_.substr(0, n), 0);
        if (ec == asio::error::eof) return done(Reply::Read::closed, {}, 0);
        const int e = self->body_timed_out_ ? ETIMEDOUT : self->phase_ == Phase::closed ? ENOTCONN : ec.value();
        done(Reply::Read::failed, {}, e);
    });
}

void Connection::open_stream(Response head, std::shared_ptr<StreamImpl> stream) {
    if (phase_ != Phase::handling) {
        if (auto cb = stream->detach()) cb();
        return;
    }
    bool framed = false;
    if (!sendable(head, framed)) {
        if (auto cb = stream->detach()) cb();
        return answer(internal_error());
    }
    keep_alive_ = false;  // a stream ends with its connection
    chunked_stream_ = is_chunked(head.fields);
    stream_end_queued_ = false;
    stream_ = std::move(stream);
    out_.push_back(head_text(head));
    if (head_only_) {
        stream_->close();
    } else {
        queue_body(head.body, chunked_stream_);
    }
    phase_ = Phase::streaming;
    pump();
    if (!reading_) watch_peer();
}

void Connection::refill_from_stream() {
    bool ending = false;
    std::string bytes = stream_->take(ending);
    if (!bytes.empty() && !head_only_) {
        if (chunked_stream_) out_.push_back(fmt::format("{:x}\r\n", bytes.size()));
        out_.push_back(std::move(bytes));
        if (chunked_stream_) out_.push_back(std::string("\r\n"));
    }
    if (ending && !stream_end_queued_) {
        stream_end_queued_ = true;
        if (chunked_stream_ && !head_only_) out_.push_back(std::string("0\r\n\r\n"));
    }
}

void Connection::pump() {
    if (writing_ || (phase_ != Phase::writing && phase_ != Phase::streaming)) return;
    if (phase_ == Phase::streaming && out_.empty()) refill_from_stream();
    batch_.clear();
    while (!out_.empty() && batch_.size() < kWriteBatch) {
        auto& part = out_.front();
        if (auto* s = std::get_if<std::string>(&part)) {
            batch_ += *s;
            out_.pop_front();
            continue;
        }
        auto& f = std::get<FilePart>(part);
        if (f.length >= kSendfileFrom && !outside_ && !sendfile_failed_) {
            if (batch_.empty()) return send_file();
            break;  // what comes before it goes out first
        }
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(f.length, kWriteBatch - batch_.size()));
        size_t old = batch_.size();
        batch_.resize(old + want);
        ssize_t n;
        do n = ::pread(f.file->fd(), batch_.data() + old, want, static_cast<off_t>(f.offset));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The file shrank or failed under us: the announced length can no longer be kept.
            VX_WARN(kLog, "[http] a served file ended early: {}", n < 0 ? std::strerror(errno) : "end of file");
            return close();
        }
        batch_.resize(old + static_cast<size_t>(n));
        f.offset += static_cast<std::uint64_t>(n);
        f.length -= static_cast<std::uint64_t>(n);
        if (f.length == 0) out_.pop_front();
    }
    if (batch_.empty()) return written();
    if (outside_) {
        // Off the strand what the socket takes now is written at once: only a
        // peer that is slow to read brings the rest back to the strand.
        ssize_t n;
        do n = ::send(sock_.native_handle(), batch_.data(), batch_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();
        if (n == static_cast<ssize_t>(batch_.size())) return pump();
        if (n > 0) batch_.erase(0, static_cast<size_t>(n));
    }
    writing_ = true;
    arm(p_.write_timeout);
    asio::async_write(sock_, asio::buffer(batch_), [self = shared_from_this()](error_code ec, size_t) {
        self->locked([&] {
            self->writing_ = false;
            if (ec) return self->close();
            self->disarm();
            self->pump();  // may go on to a pipelined request
        });
    });
}

// A large file span goes from the page cache to the socket by sendfile, as
// much as the socket takes, then waits for room; a file system that cannot
// (sendfile's EINVAL or ENOSYS) leaves the span to the copying path.
void Connection::send_file() {
    auto& f = std::get<FilePart>(out_.front());
    while (f.length > 0) {
        off_t offset = static_cast<off_t>(f.offset);
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(f.length, 1u << 30));
        const ssize_t n = ::sendfile(sock_.native_handle(), f.file->fd(), &offset, want);
        if (n > 0) {
            f.offset += static_cast<std::uint64_t>(n);
            f.length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writing_ = true;
            arm(p_.write_timeout);
            sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
                self->locked([&] {
                    self->writing_ = false;
                    if (ec) return self->close();
                    self->disarm();
                    self->pump();
                });
            });
            return;
        }
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            sendfile_failed_ = true;
            return pump();
        }
        VX_WARN(kLog, "[http] a served file ended early: {}", n < 0 ? std::strerror(errno) : "end of file");
        return close();
    }
    out_.pop_front();
    pump();
}

void Connection::written() {
    if (phase_ == Phase::writing) {
        if (keep_alive_ && outside_ && in_.size() > 0) {
            // A request that came in behind this one is handled on the strand,
            // as every request is. Nothing else posts while phase_ is writing
            // but a close, after which this finds the connection closed.
            asio::post(executor(), [self = shared_from_this()] {
                self->locked([&] {
                    if (self->phase_ == Phase::writing) self->next_request();
                });
            });
            return;
        }
        if (keep_alive_) return next_request();
        return linger();
    }
    if (phase_ == Phase::streaming && stream_end_queued_) linger();
}

// Reads and drops whatever the peer sends, closing on its end or an error:
// a stream learns of a gone peer at once, and a lingering close drains it.
void Connection::watch_peer() {
    reading_ = true;
    sock_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](error_code ec, size_t) {
        std::lock_guard lock(self->mu_);
        self->reading_ = false;
        if (self->phase_ == Phase::closed) return;
        if (ec) return self->close();
        self->watch_peer();
    });
}

void Connection::linger() {
    phase_ = Phase::lingering;
    // The answer is out: at the cap a lingering connection makes room as an idle one does.
    if (!wait_key_) wait_key_ = core_->wait(peer_, weak_from_this());
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(p_.linger);
    if (!reading_) watch_peer();
}

void Connection::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    error_code ec;
    sock_.close(ec);
    disarm();
    if (timer_waiting_) timer_.cancel();  // lets go of the connection now, not at the deadline
    out_.clear();
    if (stream_) {
        auto cb = stream_->detach();
        stream_.reset();
        if (cb) cb();
    }
}

// A request moves its deadline several times (idle, head, handling, write),
// and cancelling a timer wait costs a wake-up of an idle server thread to run
// the cancelled handler. So one wait is kept in flight: a deadline that is not
// earlier than that wait's expiry only moves the field, and the wait, when it
// fires, closes the connection or waits again for the deadline now in force.
void Connection::arm(Ms d, std::optional<Ms> first_wait) {
    const auto now = asio::steady_timer::clock_type::now();
    deadline_ = now + d;
    if (timer_waiting_ && timer_.expiry() <= *deadline_) return;
    wait_deadline(first_wait && *first_wait < d ? now + *first_wait : *deadline_);  // replaces (cancels) a later wait
}

void Connection::disarm() { deadline_.reset(); }

void Connection::wait_deadline(asio::steady_timer::time_point at) {
    timer_.expires_at(at);
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
        std::lock_guard lock(self->mu_);
        if (gen != self->timer_gen_) return;  // replaced by a wait for an earlier deadline
        self->timer_waiting_ = false;
        if (ec || !self->deadline_ || self->phase_ == Phase::closed) return;
        if (asio::steady_timer::clock_type::now() < *self->deadline_) return self->wait_deadline(*self->deadline_);
        if (self->body_reading_) {
            // The handler's read fails and the handler answers.
            self->body_timed_out_ = true;
            self->deadline_.reset();
            error_code e;
            self->sock_.cancel(e);
            return;
        }
        self->close();
    });
}

}  // namespace detail

// ---- the server -------------------------------------------------------------

namespace {

std::string address_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

std::expected<void, std::string> Server::Core::listen() {
    error_code ec;
    int fd = -1;
    if (params.listen_fd >= 0) {
        fd = ::fcntl(params.listen_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(fmt::format("dup: {}", std::strerror(errno)));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        asio::ip::make_address(params.address, ec);
        if (ec) return std::unexpected(fmt::format("invalid listening address {}", params.address));
        auto bound = bind_listener(params.address, params.port);
        if (!bound)
            return std::unexpected(fmt::format("cannot listen on {}:{}: {}", params.address, params.port, bound.error()));
        fd = bound->release();
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("getsockname: {}", std::strerror(e)));
    }
    acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot listen: {}", ec.message()));
    }
    port = acceptor.local_endpoint(ec).port();
    return {};
}

void Server::Core::wait_accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec || !self->acceptor.is_open()) return;
        if (self->accept_ready()) return self->wait_accept();
        // Out of descriptors: try again shortly instead of spinning.
        self->accept_pause.expires_after(Ms(50));
        self->accept_pause.async_wait([self](error_code e) {
            if (!e && self->acceptor.is_open()) self->wait_accept();
        });
    });
}

bool Server::Core::accept_ready() {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                VX_WARN(detail::kLog, "[http] cannot accept: {}", std::strerror(errno));
                return false;
            }
            return true;  // EAGAIN: all taken
        }
        const bool room = admit();
        if (!room && !params.busy) {
            ::close(fd);
            continue;
        }
        if (!room) {
            std::lock_guard lock(mu);
            ++total;  // the busy answer holds a place beyond the cap until it is out
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp::socket sock(asio::make_strand(ioc));
        error_code ec;
        sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            std::lock_guard lock(mu);
            --total;
            continue;
        }
        auto c = std::make_shared<detail::Connection>(shared_from_this(), std::move(sock), address_text(addr));
        {
            std::lock_guard lock(mu);
            connections.emplace(c.get(), c);
            if (room) c->set_wait_key(waiting.add(c->peer(), c));
        }
        if (!room) {
            c->start_with(*params.busy);
        } else if (params.admit) {
            if (auto refusal = params.admit(c->peer())) c->start_with(std::move(*refusal));
            else c->start();
        } else {
            c->start();
        }
    }
    return true;
}

// At the cap a connection without a request in progress makes room (it
// leaves once its strand runs the close, unless a head has come in
// meanwhile): the longest waiting of the peer that holds the most of them, so
// a client that is slow to send its head is not closed for a flood of
// sockets from elsewhere; a kept-alive connection between requests costs no
// more than a head that is still coming. Only when every connection is in a
// request is the newcomer refused.
bool Server::Core::admit() {
    // Declared before the lock so that it is released after it: once the
    // close has run on another thread this may be the last reference, and the
    // connection's destructor takes `mu` to leave the registry.
    std::shared_ptr<detail::Connection> victim;
    std::lock_guard lock(mu);
    if (total >= limit) {
        auto chosen = waiting.take_victim();
        if (!chosen) return false;
        if ((victim = chosen->second.lock()))
            asio::post(victim->executor(), [c = victim, key = chosen->first] {
                std::lock_guard l(c->mu_);
                c->evict(key);
            });
    }
    ++total;
    return true;
}

std::uint64_t Server::Core::wait(const std::string& peer, std::weak_ptr<detail::Connection> c) {
    std::lock_guard lock(mu);
    return waiting.add(peer, std::move(c));
}

void Server::Core::busy(std::uint64_t key) {
    std::lock_guard lock(mu);
    waiting.remove(key);
}

void Server::Core::forget(detail::Connection* c, std::optional<std::uint64_t> key) {
    std::lock_guard lock(mu);
    connections.erase(c);
    if (key) waiting.remove(*key);
    --total;
}

void Server::Core::stop() {
    std::lock_guard stopping(stop_mu);
    {
        std::lock_guard lock(gate->mu);
        if (!gate->open) return;
        gate->open = false;
    }
    asio::post(accept_strand, [this] {
        error_code ec;
        acceptor.close(ec);
        accept_pause.cancel();
    });
    std::vector<std::shared_ptr<detail::Connection>> open;
    {
        std::lock_guard lock(mu);
        for (auto& [ptr, weak] : connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open)
        asio::post(c->executor(), [c] {
            std::lock_guard l(c->mu_);
            c->close();
        });
    open.clear();
    work.reset();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // Whatever was posted just before the gate closed.
    ioc.restart();
    ioc.poll();
}

std::chrono::milliseconds body_time(std::uint64_t length, std::chrono::milliseconds base, std::uint64_t min_rate) {
    const std::uint64_t per_ms = std::max<std::uint64_t>(1, min_rate / 1000);
    return base + Ms(length / per_ms);
}

std::size_t connection_limit() {
    const vx::FdLimit& fds = vx::raise_fd_limit();
    const std::uint64_t quarter = fds.soft == vx::kNoFdLimit ? 65536 : fds.soft / 4;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, 64, 65536));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Server::~Server() { stop(); }
std::uint16_t Server::port() const { return core_->port; }
void Server::stop() { core_->stop(); }

std::size_t Server::open_connections() const {
    std::lock_guard lock(core_->mu);
    return core_->total;
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Params params, Handler handler) {
    auto core = std::make_shared<Core>(std::move(params), std::move(handler));
    if (auto ok = core->listen(); !ok) return std::unexpected(ok.error());
    core->wait_accept();
    size_t n = std::max<size_t>(1, core->params.threads);
    for (size_t i = 0; i < n; ++i)
        core->threads.emplace_back([c = core.get()] {
            ::pthread_setname_np(::pthread_self(), c->params.thread_name.substr(0, 15).c_str());
            // sendfile takes no MSG_NOSIGNAL: a peer gone while a file goes
            // out ends its connection (EPIPE), not the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            while (true) {
                try {
                    c->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    VX_ERROR(detail::kLog, "[http] server thread: {}", e.what());
                }
            }
        });
    return std::unique_ptr<Server>(new Server(std::move(core)));
}

}  // namespace vx::http

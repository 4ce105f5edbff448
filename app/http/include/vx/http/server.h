// The program's HTTP/1.1 server layer: asynchronous connections on a fixed set
// of threads, a cap on connections in all (at which a connection without a
// request in progress makes room: a head not yet whole, a body whose head no
// access check let through, a kept-alive connection between requests, or one
// lingering after an answer; the longest waiting of the peer address that
// holds the most such), the caller's access check on each whole head before
// any of its body is read, deadlines for idle waits, request heads, a whole
// body (sized from its length) and each write, limits on head bytes, header
// count and body size (chunked bodies included), and response heads written
// exactly as the handler sets them. Routing and access rules are the
// caller's; this layer adds no field to a response head.
#pragma once

#include "vx/file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::http {

struct Field {
    std::string name;
    std::string value;
};
using Fields = std::vector<Field>;

// The first field named `name` (ASCII case-insensitive), or null.
const std::string* find_field(const Fields& fields, std::string_view name);
// Whether a comma-separated field value lists `token` (case-insensitive),
// as "Connection: keep-alive, Upgrade" lists "upgrade".
bool has_token(std::string_view value, std::string_view token);

// What a '%' that is not followed by two hexadecimal digits makes of the text.
enum class BrokenEscape { refuse, keep };
// %XX escapes decoded (and '+' as a space when `plus_is_space`); nothing for
// a broken escape, or with BrokenEscape::keep its '%' copied as it stands.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false,
                                          BrokenEscape broken = BrokenEscape::refuse);

// How a route reads its query. The default is the page's (form encoding); the
// agents' routes read theirs by kAgentQuery.
struct QueryRules {
    // Keys are decoded by the same rule as values before they are compared;
    // without, a key must equal the name byte for byte.
    bool decode_keys = true;
    bool plus_is_space = true;
    // A pair without "=" is its key with an empty value; without, it is skipped.
    bool bare_keys = true;
    // A broken escape in the matching pair's value makes it none; in a key,
    // the pair is skipped.
    BrokenEscape broken = BrokenEscape::refuse;
    // The decoded value as UTF-8, each invalid sequence one U+FFFD.
    bool lossy_utf8 = false;
};
// Keys as sent, "+" kept, bare keys skipped, broken escapes kept, the value
// made valid UTF-8.
inline constexpr QueryRules kAgentQuery{
    .decode_keys = false, .plus_is_space = false, .bare_keys = false, .broken = BrokenEscape::keep, .lossy_utf8 = true};

// The decoded value of the first parameter `name` in the query of `target`
// (everything after its first "?"); nothing without one.
std::optional<std::string> query_param(std::string_view target, std::string_view name, const QueryRules& rules = {});

// Decimal digits with one optional leading "+", at most `max`; nothing for
// any other text or a larger number.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

struct Request {
    std::string method;  // as sent ("GET")
    std::string target;  // as sent ("/a%20b?x=1")
    int version = 11;    // 10 or 11
    Fields fields;       // in arrival order, names as sent
    std::string body;    // de-chunked; with raw heads, what came in behind the head
    std::string peer;    // the peer's address ("127.0.0.1")
    std::string head;    // with raw heads only: the head as sent, before its blank line

    const std::string* field(std::string_view name) const { return find_field(fields, name); }
    std::string_view path() const;   // the target up to '?', still escaped
    std::string_view query() const;  // after '?', still escaped
};

// A regular file opened for serving: read-only, close-on-exec, without
// blocking on open (a FIFO or device never stalls a thread).
class File {
public:
    // ENOENT-like failures, and anything that is not a regular file, come back
    // as the errno value (EISDIR for folders, EINVAL for FIFOs and devices: vx::open_regular).
    static std::expected<std::shared_ptr<const File>, int> open(const std::string& path);
    int fd() const { return fd_.get(); }
    std::uint64_t size() const { return size_; }

private:
    File(vx::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    vx::UniqueFd fd_;
    std::uint64_t size_;
};

// A piece of a response body: bytes, or a span of an open file.
struct FilePart {
    std::shared_ptr<const File> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
using BodyPart = std::variant<std::string, FilePart>;

struct Response {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase of the status
    Fields fields;       // written in this order, exactly as given
    std::vector<BodyPart> body;

    Response& add(std::string name, std::string value);
    Response& append(std::string bytes);
    Response& append(FilePart part);
    std::uint64_t body_size() const;
};

// A response with `Content-Type` (when not empty) and `Content-Length` fields.
Response make_response(unsigned status, std::string_view content_type, std::string body);

// A response body that is written as it comes (server-sent events). Thread-safe;
// writes only queue, so a caller never waits on the peer. The connection ends
// when the stream is closed by either side; a stream whose peer reads too
// slowly for the queue limit is closed.
class Stream {
public:
    virtual ~Stream() = default;
    // Queues bytes; false once the stream is closed.
    virtual bool write(std::string bytes) = 0;
    // Ends the body after what is queued.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

// The answer to one request. Move-only; answered once from any thread. A reply
// dropped unanswered sends 500. Answers after the server stopped are dropped.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    void send(Response response);
    // Ends the connection without an answer.
    void drop();

    // With raw heads, from a thread other than the server's: appends at most
    // `max` more bytes of the request to `into`, waiting at most `timeout` for
    // them. Closed once the peer has ended its side; failed with an errno
    // value in `error` (ETIMEDOUT for the deadline) when the read failed, the
    // connection closed or the server stopped.
    enum class Read { ok, closed, failed };
    Read read_some(std::string& into, std::size_t max, std::chrono::milliseconds timeout, int& error);
    // Sends the head (and any body already given) now and the rest through the
    // stream. `on_close` runs once on a server thread when the stream ends for
    // any reason: the peer's close, a write error or deadline, the queue limit,
    // close(), or the server's stop. With "Transfer-Encoding: chunked" among
    // the fields the stream's bytes are sent as chunks.
    std::shared_ptr<Stream> stream(Response head, std::function<void()> on_close = {});

private:
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(Request request, Reply reply)>;

// A whole body's time: a base, and its length at a least rate in bytes a
// second. Both servers give their bodies this by default.
inline constexpr std::chrono::milliseconds kBodyTimeout{10000};
inline constexpr std::uint64_t kMinBodyRate = 1024 * 1024;
std::chrono::milliseconds body_time(std::uint64_t length, std::chrono::milliseconds base = kBodyTimeout,
                                    std::uint64_t min_rate = kMinBodyRate);

struct Params {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;   // 0: any free port
    std::size_t threads = 4;  // the server's own threads; no thread per connection
    std::string thread_name = "vx-http";
    std::size_t max_connections = 0;  // 0: connection_limit()
    std::size_t max_head_bytes = 64 * 1024;  // request line and fields
    std::size_t max_fields = 100;
    std::uint64_t max_body_bytes = 64ull * 1024 * 1024;  // also for chunked bodies
    std::chrono::milliseconds idle_timeout{5000};        // for the first byte of a request
    std::chrono::milliseconds head_timeout{10000};       // for the whole head from its first byte
    // For a whole body from the end of its head: body_time() of its length
    // (a chunked body's: the chunks begun) with these two.
    std::chrono::milliseconds body_timeout = kBodyTimeout;
    std::uint64_t min_body_rate = kMinBodyRate;
    std::chrono::milliseconds write_timeout{30000};      // for each write
    std::chrono::milliseconds linger{1000};  // reading and dropping a refused peer's bytes before closing
    std::size_t max_stream_queue = 8 * 1024 * 1024;  // bytes a stream may hold for a slow peer

    // An already listening socket to serve (a copy of it is taken; `address`
    // and `port` are then unused), or -1.
    int listen_fd = -1;
    // Raw heads, one request per connection: the head is read up to its blank
    // line within max_head_bytes and head_timeout from the accept (a longer or
    // later one closes the connection unanswered) and handed over as it came
    // (Request::head, with the bytes behind it as the body); the handler reads
    // any further body through Reply::read_some, and the connection lingers
    // and closes after the answer. Only the first two words are read (method
    // and target, for check_head and the body a HEAD suppresses).
    bool raw_heads = false;
    // Run on each accepted connection with the peer's address: an answer to
    // send at once (the connection then lingers and closes) or none to serve it.
    std::function<std::optional<Response>(const std::string& peer)> admit;
    // Run on a server thread once a head is whole (its body still empty; a
    // raw head as sent, with its method and target), before any byte of the
    // body is read or the head handed over: an answer to send at once (the
    // body is never read; the connection lingers and closes) or none to go
    // on. A head it lets through has passed the caller's access rules, so its
    // connection holds its place at the cap while the body comes; without a
    // check, a connection still reading a parsed body can be closed to make
    // room as one without a whole head can (a raw head is the handler's from
    // its hand-over).
    std::function<std::optional<Response>(const Request& head)> check_head;
    // Sent to a newcomer at the cap when no connection can make room; none:
    // the newcomer is closed unanswered.
    std::optional<Response> busy;
};

// Raises the soft limit of open descriptors to the hard limit (once per
// process, vx::raise_fd_limit), then answers how many connections one server
// may hold: a quarter of the limit, at least 64 and at most 65,536.
std::size_t connection_limit();

class Server {
public:
    // Binds, listens and starts the threads. `handler` runs on a server thread
    // once a whole request is in; it answers through the Reply, now or later.
    static std::expected<std::unique_ptr<Server>, std::string> start(Params params, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::size_t open_connections() const;
    // Stops accepting, closes every connection (streams see their close) and
    // joins the threads; idempotent.
    void stop();

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace vx::http

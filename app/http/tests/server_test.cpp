// The HTTP layer over real loopback connections: heads written exactly as set,
// keep-alive and pipelining, the limits (431, 413, 400 and the close after
// them), the deadlines that close slow peers while the threads stay free (a
// body's sized from its length, and the raw heads' around their linger), the
// connection cap, the check of each head before its body, streams and their close, late and dropped replies, answers
// written from other threads, and the socket options (TCP_NODELAY,
// close-on-exec).
#include "vx/http/server.h"
#include "vx/http/test_client.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace vx::http;
using namespace vx::http::testing;
using namespace std::chrono_literals;

namespace {

// A started server whose handler the test sets.
struct Served {
    std::atomic<int> calls{0};
    std::unique_ptr<Server> server;

    explicit Served(Handler h, Params p = {}) {
        auto s = Server::start(std::move(p), [this, h = std::move(h)](Request r, Reply reply) {
            ++calls;
            h(std::move(r), std::move(reply));
        });
        EXPECT_TRUE(s) << s.error();
        if (s) server = std::move(*s);
    }
    std::uint16_t port() const { return server->port(); }
    Socket connect(const char* from = nullptr) const { return Socket::connect(port(), from); }
    // Waits until the server has as many connections open.
    bool connections_become(size_t n) const {
        return vx::testing::wait_until([&] { return server->open_connections() == n; });
    }
};

Handler answer_with(Response r) {
    return [r](Request, Reply reply) { reply.send(r); };
}

Handler echo() {
    return [](Request r, Reply reply) {
        reply.send(make_response(200, "text/plain", r.method + " " + r.target + " " + r.body));
    };
}

// Signalled once from any thread.
struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        std::lock_guard lock(mu);
        set = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, vx::testing::work_limit(), [&] { return set; });
    }
    void reset() {
        std::lock_guard lock(mu);
        set = false;
    }
};

TEST(HttpServer, HeadsAreWrittenExactlyAsSet) {
    struct Case {
        const char* what;
        Response response;
        const char* method;
        std::string expected;  // the whole answer
        bool kept;             // the connection serves another request
    } cases[] = {
        {"fields in order, names as given",
         Response{200, "", {{"X-B", "2"}, {"content-length", "5"}, {"X-A", "1"}}, {std::string("hello")}}, "GET",
         "HTTP/1.1 200 OK\r\nX-B: 2\r\ncontent-length: 5\r\nX-A: 1\r\n\r\nhello", true},
        {"no field at all: the body ends with the connection", Response{200, "", {}, {std::string("abc")}}, "GET",
         "HTTP/1.1 200 OK\r\n\r\nabc", false},
        {"own reason phrase", Response{299, "Fine Enough", {{"Content-Length", "0"}}, {}}, "GET",
         "HTTP/1.1 299 Fine Enough\r\nContent-Length: 0\r\n\r\n", true},
        {"HEAD: the fields without the body",
         Response{200, "", {{"Content-Length", "5"}}, {std::string("hello")}}, "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"chunked body pieces", Response{200, "", {{"Transfer-Encoding", "chunked"}}, {std::string("ab"), std::string("cde")}},
         "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", true},
        {"Connection: close is honoured",
         Response{200, "", {{"Content-Length", "1"}, {"Connection", "close"}}, {std::string("x")}}, "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", false},
        {"a field with a line break is never sent", Response{200, "", {{"X-A", "1\r\nSet-Cookie: a=b"}}, {}}, "GET",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
        {"a length that is not the body's is never sent",
         Response{200, "", {{"Content-Length", "9"}}, {std::string("abc")}}, "GET",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        Served s(answer_with(c.response));
        Socket sock = s.connect();
        ASSERT_TRUE(sock.send(request_text(c.method, "/", s.port()))) << c.what;
        std::string expected = c.expected;
        std::string got;
        sock.read_while(
            [&](std::string_view b) {
                got += b;
                return got.size() < expected.size();
            },
            5s);
        EXPECT_EQ(got, expected) << c.what;
        if (c.kept) {
            ASSERT_TRUE(sock.send(request_text("GET", "/", s.port()))) << c.what;
            EXPECT_TRUE(sock.read_response(5s, std::string_view(c.method) == "HEAD")) << c.what;
        } else {
            EXPECT_TRUE(sock.closed_within(5s)) << c.what;
        }
    }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    Served s(echo());
    Socket sock = s.connect();
    ASSERT_TRUE(sock.send(request_text("GET", "/one", s.port()) + request_text("POST", "/two", s.port(), {}, "body") +
                          request_text("GET", "/three?q=%20", s.port())));
    for (const char* want : {"GET /one ", "POST /two body", "GET /three?q=%20 "}) {
        auto r = sock.read_response();
        ASSERT_TRUE(r) << want;
        EXPECT_EQ(r->body, want);
    }
    // A chunked request body arrives de-chunked; HTTP/1.0 closes after the answer.
    ASSERT_TRUE(sock.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(sock.read_response()->body, "POST /c abcde");
    ASSERT_TRUE(sock.send("GET /old HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(sock.read_response()->body, "GET /old ");
    EXPECT_TRUE(sock.closed_within(5s));
}

TEST(HttpServer, RequestPartsAndFieldHelpers) {
    std::optional<Request> seen;
    Served s([&](Request r, Reply reply) {
        seen = r;
        reply.send(make_response(204, "", ""));
    });
    Client c(s.port());
    auto r = c.get("/a%20b/c?session=x%2By", {{"X-Mixed-Case", "v1"}, {"x-mixed-case", "v2"}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path(), "/a%20b/c");
    EXPECT_EQ(seen->query(), "session=x%2By");
    ASSERT_NE(seen->field("x-MIXED-case"), nullptr);
    EXPECT_EQ(*seen->field("x-MIXED-case"), "v1");
    EXPECT_EQ(seen->fields[1].name, "X-Mixed-Case");  // after Host, as sent
    EXPECT_EQ(seen->peer, "127.0.0.1");
    EXPECT_EQ(percent_decode("%E4%B8%89"), "三");
    EXPECT_EQ(percent_decode("%4"), std::nullopt);
    EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
    EXPECT_FALSE(has_token("keep-alive-ish", "keep-alive"));
}

// One query reader, two rules: the page's form encoding (keys decoded, "+" a
// space, a bare key an empty value, a broken escape no value) and the agents'
// (keys as sent, "+" kept, bare keys skipped, broken escapes kept, the value
// made valid UTF-8). nullopt is written "-".
TEST(HttpQuery, EachRuleReadsTheQueryItsWay) {
    struct Case {
        const char* target;
        const char* name;
        const char* form;
        const char* agent;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/x?a=1&token=x%20y&token=z", "token", "x y", "x y"},
             {"/x?token=a+b", "token", "a b", "a+b"},
             {"/x?session=x%2By", "session", "x+y", "x+y"},
             {"/x?token", "token", "", "-"},
             {"/x?token&token=1", "token", "", "1"},
             {"/x?Token=1", "token", "-", "-"},
             {"/x?to%6Ben=1", "token", "1", "-"},
             {"/x?to+ken=1&to%20ken=2", "to ken", "1", "-"},
             {"/x?token=%zz", "token", "-", "%zz"},
             {"/x?token=a%4", "token", "-", "a%4"},
             {"/x?token=%E4%BD%A0", "token", "你", "你"},
             {"/x?token=%ff", "token", "\xff", "\xEF\xBF\xBD"},
             {"/x?&token=1&", "token", "1", "1"},
             {"/x?a=1", "token", "-", "-"},
             {"/x", "token", "-", "-"},
             {"/x?", "token", "-", "-"},
         }) {
        auto shown = [](std::optional<std::string> v) { return v.value_or("-"); };
        EXPECT_EQ(shown(query_param(c.target, c.name)), c.form) << c.target;
        EXPECT_EQ(shown(query_param(c.target, c.name, kAgentQuery)), c.agent) << c.target;
    }
}

TEST(HttpNumbers, ParseUnsignedIsStrict) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"0", UINT64_MAX, 0},
             {"+42", UINT64_MAX, 42},
             {"18446744073709551615", UINT64_MAX, UINT64_MAX},
             {"18446744073709551616", UINT64_MAX, std::nullopt},
             {"65535", 65535, 65535},
             {"65536", 65535, std::nullopt},
             {"", UINT64_MAX, std::nullopt},
             {"+", UINT64_MAX, std::nullopt},
             {"++1", UINT64_MAX, std::nullopt},
             {"-1", UINT64_MAX, std::nullopt},
             {" 1", UINT64_MAX, std::nullopt},
             {"1x", UINT64_MAX, std::nullopt},
         })
        EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text;
}

TEST(HttpServer, LimitsAreRefusedAndThePeerClosed) {
    Params p;
    p.max_head_bytes = 8 * 1024;
    p.max_fields = 20;
    p.max_body_bytes = 256 * 1024;
    p.linger = 200ms;
    Served s(echo(), p);
    std::string many_fields;
    for (int i = 0; i < 30; ++i) many_fields += fmt::format("X-F{}: v\r\n", i);
    struct Case {
        const char* what;
        std::string head;
        unsigned status;
    } cases[] = {
        {"head over its byte limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
        {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", 431},
        {"declared body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", 413},
        {"one chunk over the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\n", 413},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"two hosts, the same", "GET / HTTP/1.0\r\nHost: x\r\nhost: x\r\n\r\n", 400},
        {"a coding after chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501},
        {"a coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a coding in a field before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Socket sock = s.connect();
        ASSERT_TRUE(sock.send(c.head)) << c.what;
        auto r = sock.read_response(5s);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(*r->field("Connection"), "close") << c.what;
        EXPECT_TRUE(sock.closed_within(5s)) << c.what;
    }
    EXPECT_EQ(s.calls, 0);

    // A chunked body that keeps coming past the limit: refused once the limit
    // is crossed, and the connection closed although the peer does not stop.
    Socket sock = s.connect();
    ASSERT_TRUE(sock.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 16 * 1024, std::string(16 * 1024, 'z'));
    size_t sent = 0;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop && sent < (64u << 20) && sock.send(chunk)) sent += chunk.size();
    });
    auto r = sock.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413u);
    EXPECT_TRUE(sock.closed_within(10s));
    stop = true;
    sender.join();
    EXPECT_LT(sent, 64u << 20) << "the server kept reading";
    EXPECT_EQ(s.calls, 0);
}

TEST(HttpServer, SlowPeersHoldNoThread) {
    Params p;
    p.threads = 1;
    p.head_timeout = 60s;
    p.idle_timeout = 60s;
    Served s(echo(), p);
    // Thirty-two peers trickle a head byte by byte and never finish it.
    std::vector<Socket> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(s.connect());
        ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\nX-Slow: "));
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto& sock : slow) sock.send("a");
            std::this_thread::sleep_for(20ms);
        }
    });
    // The one server thread still answers everyone else.
    Client c(s.port());
    for (int i = 0; i < 20; ++i) {
        auto r = c.get("/x");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "GET /x ");
    }
    stop = true;
    trickle.join();
}

TEST(HttpServer, DeadlinesCloseSlowPeers) {
    Params p;
    p.idle_timeout = 300ms;
    p.head_timeout = 400ms;
    p.body_timeout = 300ms;
    Served s(echo(), p);
    struct Case {
        const char* what;
        std::string start;
        std::string trickle;  // sent every 50 ms
    } cases[] = {
        {"idle: never sends", "", ""},
        {"head trickled byte by byte past its deadline", "GET / HTTP/1.1\r\nX-Slow: ", "a"},
        {"body stalls", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", ""},
        // 1,000 bytes take a millisecond at the least rate: the body has about
        // 300 ms in all, where the trickle would take 50 s.
        {"body trickled byte by byte past its deadline", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "a"},
        {"chunked body trickled chunk by chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n"},
    };
    for (const auto& c : cases) {
        Socket sock = s.connect();
        if (!c.start.empty()) {
            ASSERT_TRUE(sock.send(c.start)) << c.what;
        }
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!c.trickle.empty() && !stop && sock.send(c.trickle)) std::this_thread::sleep_for(50ms);
        });
        EXPECT_TRUE(sock.closed_within(10s)) << c.what;
        stop = true;
        trickle.join();
    }
    EXPECT_EQ(s.calls, 0);
    // A kept-alive connection is closed after its idle wait as well.
    Socket sock = s.connect();
    ASSERT_TRUE(sock.send(request_text("GET", "/", s.port())));
    ASSERT_TRUE(sock.read_response());
    EXPECT_TRUE(sock.closed_within(10s));
}

// Raw heads, one request per connection: a head that never ends is closed
// at the head's deadline, not at the shorter linger's; after an answer,
// quick or later than the linger, the connection closes by the linger
// although the peer keeps its side open.
TEST(HttpServer, RawHeadsKeepTheirDeadlinesAroundTheLinger) {
    Params p;
    p.raw_heads = true;
    p.head_timeout = 600ms;
    p.linger = 100ms;
    std::mutex mu;
    std::vector<std::jthread> answering;  // answers from threads of their own, the late one after the linger
    Served s(
        [&](Request r, Reply reply) {
            const auto wait = r.target == "/late" ? 300ms : 0ms;
            std::lock_guard lock(mu);
            answering.emplace_back([wait, reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(wait);
                reply.send(make_response(200, "text/plain", "ok"));
            });
        },
        p);
    const auto start = std::chrono::steady_clock::now();
    Socket unfinished = s.connect();
    ASSERT_TRUE(unfinished.send("POST /mcp HTTP/1.1\r\n"));
    EXPECT_TRUE(unfinished.closed_within(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    for (const char* target : {"/quick", "/late"}) {
        Socket sock = s.connect();
        ASSERT_TRUE(sock.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target)));
        auto r = sock.read_response();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->body, "ok") << target;
        EXPECT_TRUE(sock.closed_within(10s)) << target;
    }
    EXPECT_EQ(s.calls, 2);
}

// At the cap a connection without a request in progress is closed for the
// newcomer (here each peer holds one, so the longest waiting of all): a head
// not yet whole, a silent socket, or a kept-alive connection between requests. A
// connection whose request is being handled keeps its place, and only when
// every one is in a request is the newcomer refused.
TEST(HttpServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    Params p;
    p.max_connections = 3;
    // Only the cap closes a connection here, however slow the machine.
    p.idle_timeout = 60s;
    p.head_timeout = 60s;
    std::mutex mu;
    std::vector<Reply> held;
    Served s(
        [&](Request r, Reply reply) {
            if (r.target != "/hold") return reply.send(make_response(200, "text/plain", "ok"));
            std::lock_guard lock(mu);
            held.push_back(std::move(reply));
        },
        p);
    auto release = [&] {
        std::lock_guard lock(mu);
        for (auto& r : held) r.send(make_response(200, "text/plain", "held"));
        held.clear();
    };
    auto answers = [&](Socket& sock) {
        return sock.send(request_text("GET", "/", s.port())) && sock.read_response(5s).has_value();
    };
    auto hold = [&](Socket& sock) {
        const int before = s.calls;
        return sock.send(request_text("GET", "/hold", s.port())) &&
               vx::testing::wait_until([&] { return s.calls == before + 1; });
    };
    Socket busy = s.connect();
    ASSERT_TRUE(hold(busy));
    Socket idle1 = s.connect("127.0.0.2");
    Socket idle2 = s.connect("127.0.0.3");
    ASSERT_TRUE(idle2.send("GET / HT"));
    ASSERT_TRUE(s.connections_become(3));
    Socket kept1 = s.connect("127.0.0.2");
    EXPECT_TRUE(idle1.closed_within(5s)) << "the longest waiting: a silent socket";
    EXPECT_TRUE(answers(kept1));
    Socket kept2 = s.connect();
    EXPECT_TRUE(idle2.closed_within(5s)) << "then the unfinished head";
    EXPECT_TRUE(answers(kept2));
    // Both newcomers are kept alive and idle once the server has written their
    // answers out (a newcomer before that finds no room and is refused): the
    // next one takes the place of one of them.
    Socket third;
    EXPECT_TRUE(vx::testing::wait_until([&] { return answers(third = s.connect("127.0.0.4")); }));
    EXPECT_TRUE(vx::testing::wait_until([&] { return kept1.closed_within(1ms) || kept2.closed_within(1ms); }))
        << "a kept-alive connection between requests makes room";
    release();
    auto r = busy.read_response(5s);
    ASSERT_TRUE(r) << "a connection in a request keeps its place";
    EXPECT_EQ(r->body, "held");

    // Every place in a request: the newcomer is refused. The places are
    // emptied first: a connection closed to make room holds its place until
    // its close has run, so a newcomer right after would find none.
    for (Socket* sock : {&busy, &kept1, &kept2, &third}) sock->close();
    ASSERT_TRUE(s.connections_become(0));
    std::vector<Socket> all;
    for (int i = 0; i < 3; ++i) {
        Socket sock = s.connect();
        ASSERT_TRUE(hold(sock)) << i;
        all.push_back(std::move(sock));
    }
    ASSERT_TRUE(s.connections_become(3));
    Socket refused = s.connect("127.0.0.5");
    EXPECT_TRUE(refused.closed_within(5s)) << "every place is held by a request in progress";
    release();
    for (auto& sock : all) EXPECT_TRUE(sock.read_response(5s)) << "requests in progress keep their places";
}

// A head is checked once it is whole, before any of its body is read: a
// refused one is answered at once although its announced body never comes,
// and its connection lingers among those that make room, while one let
// through holds its place as its body comes. Without a check, a connection
// still reading its body makes room as one without a whole head does.
TEST(HttpServer, HeadsAreCheckedBeforeTheirBodies) {
    Params p;
    p.max_connections = 2;
    // Only the cap closes a connection here, however slow the machine.
    p.idle_timeout = p.head_timeout = p.body_timeout = p.linger = 60s;
    std::atomic<int> checked{0}, with_body{0};
    p.check_head = [&](const Request& head) -> std::optional<Response> {
        ++checked;
        if (!head.body.empty()) ++with_body;
        if (head.target != "/stranger") return std::nullopt;
        Response r = make_response(403, "text/plain", "no");
        r.add("Connection", "close");
        return r;
    };
    Served s(echo(), p);
    Socket uploading = s.connect();
    ASSERT_TRUE(uploading.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
    Socket stranger = s.connect();
    ASSERT_TRUE(stranger.send("POST /stranger HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
    auto refused = stranger.read_response(5s);
    ASSERT_TRUE(refused) << "the refusal waited for the body";
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, "no");
    ASSERT_TRUE(s.connections_become(2));
    // The lingering stranger makes room, not the upload that came first.
    Socket newcomer = s.connect();
    ASSERT_TRUE(newcomer.send(request_text("POST", "/new", s.port(), {}, "in one go")));
    auto r = newcomer.read_response(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /new in one go");
    ASSERT_TRUE(uploading.send("56789"));
    r = uploading.read_response(5s);
    ASSERT_TRUE(r) << "the upload was closed to make room";
    EXPECT_EQ(r->body, "POST /upload 0123456789");
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(checked, 3);
    EXPECT_EQ(with_body, 0) << "a check saw body bytes";

    p.max_connections = 1;
    p.check_head = nullptr;
    Served unchecked(echo(), p);
    Socket unvouched = unchecked.connect();
    ASSERT_TRUE(unvouched.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"));
    ASSERT_TRUE(unchecked.connections_become(1));
    Socket next = unchecked.connect();
    EXPECT_TRUE(unvouched.closed_within(5s)) << "a body no check vouched for keeps its place";
    ASSERT_TRUE(next.send(request_text("GET", "/", unchecked.port())));
    EXPECT_TRUE(next.read_response(5s));
}

// A flood of sockets that never send a byte, at a small cap: every newcomer
// makes the oldest of them leave. The server's threads share one CPU, so the
// evicted connection's close often runs to its end on another server thread
// while the accepting one still holds it; the server must go on accepting
// and answering all the same.
TEST(HttpServer, AFloodOfSilentSocketsAtTheCapLeavesItAnswering) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // The server's threads take the calling thread's CPUs when they start.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    Params p;
    p.max_connections = 4;
    p.threads = 4;
    p.idle_timeout = 60s;
    Served s(echo(), p);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    std::deque<Socket> silent;
    for (int i = 0; i < 15000; ++i) {
        silent.push_back(s.connect());
        ASSERT_TRUE(silent.back().valid()) << i;
        if (silent.size() > 16) silent.pop_front();
    }
    Socket last = s.connect();
    ASSERT_TRUE(last.send(request_text("GET", "/", s.port())));
    auto r = last.read_response(30s);
    ASSERT_TRUE(r) << "the server stopped accepting during the flood";
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(vx::testing::wait_until([&] { return s.server->open_connections() <= 4; })) << "the cap holds";
}

TEST(HttpServer, StreamsDeliverInOrderAndNoticeTheirEnd) {
    std::mutex mu;
    std::shared_ptr<Stream> stream;
    Flag opened, closed;
    Params p;
    p.max_stream_queue = 64 * 1024;
    Served s(
        [&](Request r, Reply reply) {
            Response head;
            head.add("Content-Type", "text/event-stream");
            if (r.target == "/chunked") head.add("Transfer-Encoding", "chunked");
            head.append(": open\n\n");
            std::lock_guard lock(mu);
            stream = reply.stream(std::move(head), [&] { closed.raise(); });
            opened.raise();
        },
        p);
    auto open = [&](const char* target) {
        opened.reset();
        closed.reset();
        Socket sock = s.connect();
        EXPECT_TRUE(sock.send(request_text("GET", target, s.port())));
        EXPECT_TRUE(opened.wait());
        return sock;
    };

    // Writes arrive in order; close() ends the body and the connection.
    Socket sock = open("/chunked");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream->write(fmt::format("data: {}\n\n", i)));
    stream->close();
    EXPECT_FALSE(stream->write("late"));
    std::string all = sock.read_to_close(10s);
    std::string want = ": open\n\n";
    for (int i = 0; i < 100; ++i) want += fmt::format("data: {}\n\n", i);
    ASSERT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
        << all;
    std::string body = all.substr(all.find("\r\n\r\n") + 4), decoded;
    while (!body.empty()) {
        size_t eol = body.find("\r\n");
        size_t n = std::stoul(body.substr(0, eol), nullptr, 16);
        decoded += body.substr(eol + 2, n);
        body.erase(0, eol + 2 + n + 2);
    }
    EXPECT_EQ(decoded, want);
    EXPECT_TRUE(closed.wait());

    // The peer's close is noticed at once, with nothing written.
    sock = open("/");
    ASSERT_TRUE(sock.read_while([](std::string_view b) { return b.find(": open") == b.npos; }));
    sock.close();
    EXPECT_TRUE(closed.wait());
    EXPECT_FALSE(stream->is_open());
    EXPECT_FALSE(stream->write("data: gone\n\n"));

    // A peer that stops reading is dropped at the queue limit.
    sock = open("/");
    int r = 4096;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &r, sizeof r);
    std::string block(8 * 1024, 'x');
    int writes = 0;
    while (writes < 100000 && stream->write(block)) ++writes;
    EXPECT_LT(writes, 100000);
    EXPECT_TRUE(closed.wait());

    // Stopping the server ends an open stream.
    sock = open("/");
    s.server->stop();
    EXPECT_TRUE(closed.wait());
    EXPECT_TRUE(sock.closed_within(5s));
}

TEST(HttpServer, LateDroppedAndFailedReplies) {
    Served s([](Request r, Reply reply) {
        if (r.target == "/later")
            std::thread([reply = std::move(reply)]() mutable {
                std::this_thread::sleep_for(50ms);
                reply.send(make_response(200, "text/plain", "later"));
            }).detach();
        else if (r.target == "/throw")
            throw std::runtime_error("boom");
        // "/drop": the reply goes out of scope unanswered.
    });
    Client c(s.port());
    EXPECT_EQ(c.get("/later")->body, "later");
    EXPECT_EQ(c.get("/drop")->status, 500u);
    EXPECT_EQ(c.get("/throw")->status, 500u);
    EXPECT_EQ(c.get("/later")->status, 200u);  // the same connection after both

    // A reply that outlives the server is dropped quietly.
    std::optional<Reply> kept;
    Flag got;
    auto server = Server::start({}, [&](Request, Reply reply) {
        kept.emplace(std::move(reply));
        got.raise();
    });
    ASSERT_TRUE(server);
    Socket sock = Socket::connect((*server)->port());
    ASSERT_TRUE(sock.send(request_text("GET", "/", (*server)->port())));
    ASSERT_TRUE(got.wait());
    server->reset();
    kept->send(make_response(200, "", "too late"));
    kept.reset();
    EXPECT_FALSE(sock.read_response(1s));
}

// Answers given on other threads, as the commands' tasks give them, are
// written from there while the connection waits for them: a keep-alive chain
// (the idle deadline still runs after it), a pipelined pair, a body larger
// than the socket takes at once for a peer that reads it late, and a stop
// while such answers are under way.
TEST(HttpServer, AnswersFromOtherThreads) {
    Params p;
    p.idle_timeout = 300ms;
    Served s(
        [](Request r, Reply reply) {
            std::thread([r = std::move(r), reply = std::move(reply)]() mutable {
                reply.send(make_response(200, "text/plain", r.target == "/big" ? std::string(8 << 20, 'b') : r.target));
            }).detach();
        },
        p);
    Socket sock = s.connect();
    for (int i = 0; i < 200; ++i) {
        std::string target = "/" + std::to_string(i);
        ASSERT_TRUE(sock.send(request_text("GET", target, s.port())));
        auto r = sock.read_response();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->body, target);
    }
    ASSERT_TRUE(sock.send(request_text("GET", "/a", s.port()) + request_text("GET", "/b", s.port())));
    EXPECT_EQ(sock.read_response()->body, "/a");
    EXPECT_EQ(sock.read_response()->body, "/b");
    ASSERT_TRUE(sock.send(request_text("GET", "/big", s.port()) + request_text("GET", "/after", s.port())));
    std::this_thread::sleep_for(200ms);
    auto big = sock.read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body, std::string(8 << 20, 'b'));
    EXPECT_EQ(sock.read_response()->body, "/after");
    EXPECT_TRUE(sock.closed_within(5s));

    // Answers racing the server's stop are written whole or dropped.
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> answering;
    auto server = Server::start({}, [&](Request, Reply reply) {
        std::lock_guard lock(mu);
        answering.emplace_back([&, reply = std::move(reply)]() mutable {
            {
                std::unique_lock l(mu);
                cv.wait(l, [&] { return go; });
            }
            reply.send(make_response(200, "text/plain", "raced"));
        });
    });
    ASSERT_TRUE(server);
    std::vector<Socket> peers;
    for (int i = 0; i < 32; ++i) {
        peers.push_back(Socket::connect((*server)->port()));
        ASSERT_TRUE(peers.back().send(request_text("GET", "/", (*server)->port())));
    }
    ASSERT_TRUE(vx::testing::wait_until([&] {
        std::lock_guard lock(mu);
        return answering.size() == peers.size();
    }));
    {
        std::lock_guard lock(mu);
        go = true;
    }
    cv.notify_all();
    server->reset();
    for (auto& t : answering) t.join();
    for (auto& peer : peers) {
        auto r = peer.read_response(2s);
        if (r) { EXPECT_EQ(r->body, "raced"); }
    }
}

// Every socket of this process, as (descriptor, inode) pairs.
std::vector<int> socket_fds() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        char link[256] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string_view(link).starts_with("socket:"))
            out.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

TEST(HttpServer, SocketsAreCloseOnExecWithoutNagle) {
    Served s(echo());
    Client c(s.port());
    ASSERT_TRUE(c.get("/"));  // the client's connection stays open
    int server_side = 0, listening = 0;
    for (int fd : socket_fds()) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        if (ntohs(local.sin_port) != s.port()) continue;  // the client's own socket has another local port
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        int accepting = 0;
        len = sizeof accepting;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len);
        if (accepting) {
            ++listening;
            continue;
        }
        int nodelay = 0;
        len = sizeof nodelay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_TRUE(nodelay) << fd;
        ++server_side;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(server_side, 1);
}

}  // namespace

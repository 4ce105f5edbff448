// The MCP server and its start-up on real loopback sockets: admission by
// peer (remote peers come from 127.0.0.2), origin and host checks, the token
// on every route (decided on the head, before the request threads), the route
// table and its fixed answers, the head rules, connection caps and time-outs
// (one for a whole body), JSON-RPC bodies up to their limit and the
// remote mark that tool calls are checked by; the file routes (name rules,
// confinement, ranges and tags, uploads and their writer gate); the discovery
// file, the token across restarts, busy ports, ephemeral mode and the
// live-instance check that sends nothing.
#include "vx/mcp/endpoint.h"
#include "vx/mcp/files.h"
#include "vx/mcp/links.h"
#include "vx/mcp/mcp_messages.h"
#include "vx/mcp/server.h"
#include "vx/testing/network.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace vx::mcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vx::testing::connect_from;
using vx::testing::read_all;

namespace {

constexpr std::string_view kToken = "0123abcd-tok";

std::string talk(std::uint16_t port, std::string_view request, const char* source = "127.0.0.1") {
    int fd = connect_from(port, source);
    if (fd < 0) return "<no connection>";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string r = read_all(fd);
    ::close(fd);
    return r;
}

struct Server {
    vx::testing::TestHome home;
    std::unique_ptr<McpServer> server;
    std::uint16_t port = 0;

    explicit Server(std::vector<std::string> allow = {}, ServerParams params = {}, ToolsCallHandler tools = {}) {
        auto l = bind_listener("127.0.0.1", 0);
        EXPECT_TRUE(l);
        auto listener = std::make_shared<Listener>(std::move(*l));
        port = listener->port();
        server = McpServer::start(
            listener, McpState{std::string(kToken), std::move(allow), {}, "127.0.0.1", port, std::move(tools)}, params);
    }
    std::string request(std::string_view method, std::string_view target, std::string extra = "",
                        std::string body = "", const char* source = "127.0.0.1") {
        return talk(port,
                        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n{}", method, target, port, extra, body),
                        source);
    }
    std::string authed(std::string_view method, std::string_view target, std::string body = "",
                       const char* source = "127.0.0.1") {
        return request(method, target, fmt::format("Authorization: Bearer {}\r\nContent-Length: {}\r\n", kToken, body.size()),
                       body, source);
    }
};

std::string status_line(const std::string& r) { return r.substr(0, r.find("\r\n")); }

// Tool calls that each hold a request thread until released.
struct HeldCalls {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> calls = 0;

    ToolsCallHandler handler() {
        return [this](const vx::Json&, ToolContext&) -> ToolOutcome {
            ++calls;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return released; });
            return vx::Json::object();
        };
    }
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
};
std::string body_of(const std::string& r) {
    auto p = r.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.substr(p + 4);
}

}  // namespace

TEST(McpServer, RoutesAnswersAndFixedHeaders) {
    Server s;
    const std::string health = fmt::format(R"({{"app":"vexlume","pid":{},"version":"0.1.7"}})", ::getpid());
    struct Case {
        std::string method, target, status, body;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/health", "HTTP/1.1 200 OK", health},
             {"POST", "/healthz?x", "HTTP/1.1 200 OK", health},
             {"GET", "/mcp", "HTTP/1.1 405 Method Not Allowed", R"({"error":"use POST"})"},
             {"GET", "/mcpfoo", "HTTP/1.1 405 Method Not Allowed", R"({"error":"use POST"})"},
             {"DELETE", "/files", "HTTP/1.1 405 Method Not Allowed", R"({"error":"use GET/POST"})"},
             {"POST", "/output/a.mp4", "HTTP/1.1 405 Method Not Allowed", R"({"error":"use GET"})"},
             {"GET", "/nowhere", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
             {"HEAD", "/health", "HTTP/1.1 200 OK", ""},
         }) {
        const std::string r = s.authed(c.method, c.target);
        EXPECT_EQ(status_line(r), c.status) << c.method << " " << c.target;
        EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.target;
        EXPECT_THAT(r, ::testing::HasSubstr("Content-Type: application/json; charset=utf-8\r\n"
                                            "Mcp-Session-Id: vexlume-local\r\nConnection: close\r\n\r\n"));
        EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr("Content-Length")));
        EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr("Access-Control")));
    }

    // JSON-RPC basics on /mcp.
    EXPECT_EQ(body_of(s.authed("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})")),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(status_line(s.authed("POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})")),
              "HTTP/1.1 202 Accepted");
    EXPECT_EQ(body_of(s.authed("POST", "/mcp", R"({"id":"a","method":7})")),
              R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"未知方法: "}})");
    EXPECT_THAT(body_of(s.authed("POST", "/mcp", "{nope")), ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"));
    EXPECT_EQ(status_line(s.request("POST", "/mcp", fmt::format("Authorization: Bearer {}\r\nContent-Length: 8388609\r\n", kToken))),
              "HTTP/1.1 413 Payload Too Large");
}

TEST(McpServer, JsonRpcBodiesAndTheRemoteFlag) {
    std::atomic<int> dispatched = 0;
    Server s({}, {}, [&](const vx::Json& params, ToolContext& context) -> ToolOutcome {
        ++dispatched;
        return vx::Json{{"remote", context.remote}, {"name", params["name"]}};
    });
    // A body of exactly 8,388,608 bytes is read whole.
    const std::string head = R"({"id":1,"method":"ping","pad":")";
    const std::string big = head + std::string(kMaxMcpBodyBytes - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(big.size(), 8388608u);
    EXPECT_EQ(body_of(s.authed("POST", "/mcp", big)), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_THAT(body_of(s.authed("POST", "/mcp", "")),
                ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"));
    const std::string note = s.authed("POST", "/mcp", R"({"method":"tools/call","params":{"name":"x"}})");
    EXPECT_EQ(status_line(note), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(body_of(note), "");
    EXPECT_EQ(dispatched, 0);

    auto call = [&](std::string_view name, const vx::Json& args, const char* source) {
        const vx::Json req = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", args}}}};
        return body_of(s.authed("POST", "/mcp", vx::json::write(req), source));
    };
    EXPECT_EQ(call("vexlume_kill_process", {{"pid", 1}}, "127.0.0.2"),
              fmt::format(R"({{"jsonrpc":"2.0","id":9,"error":{{"code":-32603,"message":"{}"}}}})",
                          fmt::format(msg::kRemoteAdmin, "vexlume_kill_process")));
    EXPECT_EQ(call("vexlume_probe_video", {{"path", "/etc/hosts"}}, "127.0.0.2"),
              fmt::format(R"({{"jsonrpc":"2.0","id":9,"error":{{"code":-32603,"message":"{}"}}}})",
                          fmt::format(msg::kRemotePath, "/etc/hosts")));
    EXPECT_EQ(dispatched, 0);
    EXPECT_EQ(call("vexlume_probe_video", {{"path", "/etc/hosts"}}, "127.0.0.1"),
              R"({"jsonrpc":"2.0","id":9,"result":{"remote":false,"name":"vexlume_probe_video"}})");
    EXPECT_EQ(call("vexlume_list_queue", vx::Json::object(), "127.0.0.2"),
              R"({"jsonrpc":"2.0","id":9,"result":{"remote":true,"name":"vexlume_list_queue"}})");
    EXPECT_EQ(dispatched, 2);
}

TEST(McpServer, TokenOriginHostAndPeers) {
    Server s({"10.9."});
    for (std::string target : {"/health", "/mcp", "/nowhere", "/files/x"})
        EXPECT_EQ(s.request("GET", target), "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\n"
                                           "Mcp-Session-Id: vexlume-local\r\nConnection: close\r\n\r\n{\"error\":\"unauthorized\"}")
            << target;
    EXPECT_EQ(status_line(s.request("GET", fmt::format("/health?token={}", kToken))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(s.request("GET", "/health", fmt::format("authorization: bearer {}\r\n", kToken))),
              "HTTP/1.1 401 Unauthorized");
    // A page of another site, or a rebound host name, is refused before the token.
    EXPECT_EQ(body_of(s.request("GET", fmt::format("/health?token={}", kToken), "Origin: http://evil.example\r\n")),
              R"({"error":"forbidden"})");
    EXPECT_EQ(body_of(talk(s.port, fmt::format("GET /health?token={} HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", kToken, s.port))),
              R"({"error":"forbidden"})");
    // Two Host fields, the last of them the own: which one is meant cannot be told.
    EXPECT_EQ(talk(s.port, fmt::format("GET /health?token={} HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                       kToken, s.port)),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nMcp-Session-Id: vexlume-local\r\n"
              "Connection: close\r\n\r\n{\"error\":\"bad request\"}");
    // 127.0.0.2 is remote and outside the list; 127.0.0.1 always passes.
    EXPECT_EQ(body_of(s.request("GET", fmt::format("/health?token={}", kToken), "", "", "127.0.0.2")), R"({"error":"forbidden"})");
}

TEST(McpServer, HeadLimitsAndTimeOuts) {
    ServerParams p;
    p.head_time = 300ms;
    Server s({}, p);
    // A head of 65,536 bytes with its blank line is read; one that never ends is dropped silently.
    const std::string start = fmt::format("GET /health?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX: ", kToken, s.port);
    std::string big = start + std::string(65536 - start.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(status_line(talk(s.port, big)), "HTTP/1.1 200 OK");
    EXPECT_EQ(talk(s.port, start + std::string(70000, 'a')), "");

    // An unfinished head is dropped after its time-out.
    int idle = connect_from(s.port);
    (void)::send(idle, "GET /he", 7, MSG_NOSIGNAL);
    EXPECT_EQ(read_all(idle, 3000ms), "");
    ::close(idle);
}

// Unfinished heads cost no thread: at the connection limit the oldest of them
// is closed for the newcomer, whoever holds them; "busy" is left for more
// whole requests than the threads and their queue hold.
TEST(McpServer, AtTheLimitAnUnfinishedHeadMakesRoom) {
    HeldCalls held;
    ServerParams p;
    p.threads = 1;
    p.queue = 1;
    p.max_connections = 6;
    Server s({}, p, held.handler());
    auto hold = [&](const char* from) {
        int fd = connect_from(s.port, from);
        (void)::send(fd, "POST /mcp HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
        return fd;
    };
    std::vector<int> old, fresh;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.1", "127.0.0.1"})
        old.push_back(hold(from));
    ASSERT_TRUE(vx::testing::wait_until([&] { return s.server->open_connections() == 6; }));
    // Each newcomer, from a peer of its own, closes the oldest unfinished head
    // of the peer holding the most (on a tie, the oldest of all): the six old ones.
    for (const char* from : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"})
        fresh.push_back(hold(from));
    for (int fd : old) {
        EXPECT_EQ(read_all(fd, 2000ms), "");
        ::close(fd);
    }
    // With the limit held by idle sockets, pings are still answered, each in the place of the oldest.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(body_of(s.authed("POST", "/mcp", R"({"id":1,"method":"ping"})")), R"({"jsonrpc":"2.0","id":1,"result":{}})") << i;
    // The sockets closed for them leave once their strand has run the close.
    EXPECT_TRUE(vx::testing::wait_until([&] { return s.server->open_connections() <= 6; }))
        << s.server->open_connections();
    for (int fd : fresh) ::close(fd);

    // One call on the thread, then two more: one waits in the queue, the other is told busy.
    const std::string call = R"({"id":2,"method":"tools/call","params":{"name":"vexlume_list_queue"}})";
    std::vector<std::string> answers(3);
    std::vector<std::thread> clients;
    clients.emplace_back([&] { answers[0] = s.authed("POST", "/mcp", call); });
    vx::testing::wait_until([&] { return held.calls == 1; });
    std::atomic<int> done = 0;
    for (int i = 1; i < 3; ++i)
        clients.emplace_back([&, i] {
            answers[static_cast<std::size_t>(i)] = s.authed("POST", "/mcp", call);
            ++done;
        });
    vx::testing::wait_until([&] { return done == 1; });
    held.release();
    for (auto& t : clients) t.join();
    std::vector<std::string> statuses;
    for (const auto& a : answers) statuses.push_back(status_line(a));
    EXPECT_THAT(statuses, ::testing::UnorderedElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                          "HTTP/1.1 503 Service Unavailable"));
    EXPECT_THAT(answers, ::testing::Contains(::testing::EndsWith("\r\n\r\n{\"error\":\"busy\"}")));
    EXPECT_EQ(held.calls, 2);
}

// A head is checked for the token as soon as it is whole, before the queue
// and the request threads: with the only thread busy, each of a flood of
// heads without it from 127.0.0.2 (announcing a body they never send) is
// answered 401 at once and lingers among the connections that make room, so
// the flood never keeps the cap full for a caller with the token, who comes
// in the middle of it and is served once the thread is free.
TEST(McpServer, HeadsWithoutTheTokenNeverHoldAPlace) {
    HeldCalls held;
    ServerParams p;
    p.threads = 1;
    p.max_connections = 8;
    p.linger = 60s;  // only the cap closes a refused connection here
    Server s({}, p, held.handler());
    std::string call;
    std::thread holder([&] {
        call = s.authed("POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"vexlume_list_queue"}})");
    });
    ASSERT_TRUE(vx::testing::wait_until([&] { return held.calls == 1; }));

    const std::string stranger =
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 1000000\r\n\r\n", s.port);
    std::vector<int> fds;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            fds.push_back(connect_from(s.port, "127.0.0.2"));
            (void)::send(fds.back(), stranger.data(), stranger.size(), MSG_NOSIGNAL);
            EXPECT_EQ(status_line(read_all(fds.back(), 1000ms)), "HTTP/1.1 401 Unauthorized") << "stranger " << fds.size();
        }
    };
    flood(2 * 8);
    const int caller = connect_from(s.port);
    const std::string ping = R"({"id":2,"method":"ping"})";
    const std::string request =
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                    s.port, kToken, ping.size(), ping);
    (void)::send(caller, request.data(), request.size(), MSG_NOSIGNAL);
    flood(8);  // accepted after the caller: its place was given before the thread is let go
    held.release();
    holder.join();
    EXPECT_EQ(status_line(call), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(read_all(caller)), R"({"jsonrpc":"2.0","id":2,"result":{}})") << "the flood kept the cap full";
    ::close(caller);
    for (int fd : fds) ::close(fd);
}

// An answer given before the request is read (the allow list's 403, 413) still
// reaches a peer that goes on sending its body: the server shuts its side and
// drains instead of resetting the connection.
TEST(McpServer, EarlyAnswersReachAPeerThatIsStillSending) {
    Server s({"10.9."});
    auto send_all_then_read = [&](const char* from, std::string_view head, std::size_t body) {
        int fd = connect_from(s.port, from);
        bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        const std::string chunk(65536, 'b');
        for (std::size_t left = body; sent && left > 0; left -= std::min(left, chunk.size()))
            sent = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL) > 0;
        std::string answer = sent ? read_all(fd) : "<reset while sending>";
        ::close(fd);
        return answer;
    };
    const std::size_t n = 4 << 20;
    EXPECT_EQ(send_all_then_read("127.0.0.2", fmt::format("POST /mcp HTTP/1.1\r\nContent-Length: {}\r\n\r\n", n), n),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nMcp-Session-Id: vexlume-local\r\n"
              "Connection: close\r\n\r\n{\"error\":\"forbidden\"}");
    const std::size_t over = kMaxMcpBodyBytes + 1;
    EXPECT_EQ(body_of(send_all_then_read(
                  "127.0.0.1",
                  fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                              s.port, kToken, over),
                  over)),
              R"({"error":"request body too large"})");
}

TEST(McpEndpoint, DiscoveryFileTokenPortsAndLiveCheck) {
    vx::testing::TestHome home;
    const fs::path file = home.appdata() / "vexlume" / "mcp.json";
    ASSERT_EQ(mcp_discovery_path(), file);

    // A base port with eight free ports from it, below the range the kernel
    // hands out to other tests' clients and listeners meanwhile.
    std::uint16_t base = 0;
    for (std::uint16_t at = 20000; at < 32000 && !base; at += 8) {
        bool free = true;
        for (std::uint16_t i = 0; i < 8 && free; ++i) free = bind_listener("127.0.0.1", at + i).has_value();
        if (free) base = at;
    }
    ASSERT_NE(base, 0);
    McpConfig c;
    c.port = base;

    auto first = publish_mcp_endpoint(c);
    ASSERT_TRUE(std::holds_alternative<Published>(first));
    auto& pub = std::get<Published>(first);
    EXPECT_EQ(pub.listener->port(), base);
    const std::string text = vx::testing::read_file(file);
    EXPECT_EQ(text, fmt::format("{{\n  \"app\": \"vexlume\",\n  \"host\": \"127.0.0.1\",\n  \"port\": {},\n  \"token\": \"{}\",\n"
                                "  \"pid\": {}\n}}",
                                base, pub.token, ::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat(file.parent_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(pub.token.size(), 36u);

    // While the first listener holds the base port the next start moves up
    // and keeps the token (the file names our own pid: not another instance).
    auto second = publish_mcp_endpoint(c);
    ASSERT_TRUE(std::holds_alternative<Published>(second));
    EXPECT_EQ(std::get<Published>(second).listener->port(), base + 1);
    EXPECT_EQ(std::get<Published>(second).token, pub.token);

    ::setenv("VEXLUME_MCP_TOKEN", "  mine ", 1);
    std::get<Published>(second).listener.reset();
    auto third = publish_mcp_endpoint(c);
    EXPECT_EQ(std::get<Published>(third).token, "mine");
    ::unsetenv("VEXLUME_MCP_TOKEN");
    EXPECT_THAT(vx::testing::read_file(file), ::testing::HasSubstr("\"token\": \"mine\""));

    // The old port now belongs to someone else: nothing at all is sent to it.
    std::get<Published>(third).listener.reset();
    pub.listener.reset();
    auto fake = bind_listener("127.0.0.1", base);
    ASSERT_TRUE(fake);
    auto fourth = publish_mcp_endpoint(c);
    ASSERT_TRUE(std::holds_alternative<Published>(fourth));
    EXPECT_EQ(std::get<Published>(fourth).listener->port(), base + 1);
    EXPECT_EQ(::accept4(fake->fd(), nullptr, nullptr, SOCK_NONBLOCK), -1) << "the old port was contacted";

    // Ephemeral mode writes no file; mcp_info reads the file and adds lan_ip.
    fs::remove(file);
    McpConfig eph;
    eph.port = 0;
    auto e = publish_mcp_endpoint(eph);
    ASSERT_TRUE(std::holds_alternative<Published>(e));
    EXPECT_GT(std::get<Published>(e).listener->port(), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(mcp_info().is_null());
    vx::testing::write_file(file, R"({"app":"vexlume","port":1,"pid":2})");
    const vx::Json info = mcp_info();
    EXPECT_TRUE(info.contains("lan_ip"));
    EXPECT_EQ(info.begin().key(), "app");

    // All eight ports busy: no endpoint (when another test holds none of them meanwhile).
    std::get<Published>(fourth).listener.reset();
    *fake = Listener();
    std::vector<Listener> busy;
    for (int i = 0; i < 8; ++i)
        if (auto l = bind_listener("127.0.0.1", static_cast<std::uint16_t>(base + i))) busy.push_back(std::move(*l));
    if (busy.size() == 8) { EXPECT_TRUE(std::holds_alternative<NoEndpoint>(publish_mcp_endpoint(c))); }
}

// ---- the file routes ----

namespace {

using vx::testing::write_file;

std::string header_block(const std::string& r) { return r.substr(0, r.find("\r\n\r\n") + 4); }

// An upload head with the given Content-Length line (none when empty).
std::string upload_head(std::uint16_t port, std::string_view target, std::string_view length_line) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}\r\n", target, port,
                       kToken, length_line);
}

std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

TEST(McpFiles, DownloadRoutesConfineTheirNames) {
    Server s;
    const fs::path home = s.home.data_home();
    const fs::path outside = s.home.root() / "secret.mp4";
    write_file(outside, "secret");
    struct Case {
        std::string target, status, body;
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const std::string r = s.authed("GET", c.target);
            EXPECT_EQ(status_line(r), c.status) << c.target;
            EXPECT_EQ(body_of(r), c.body) << c.target;
        }
    };
    check({{"/files/a.png", "HTTP/1.1 404 Not Found", R"({"error":"还没有上传过素材"})"}});

    const fs::path uploads = home / "output" / "flow" / "uploads";
    write_file(uploads / "Ab_1-z.PNG", "png");
    fs::create_symlink(outside, uploads / "leak.png");
    const fs::path run = home / "output" / "flow" / "run1";
    write_file(run / "artifacts" / "a.txt", "art");
    fs::create_symlink(outside, run / "artifacts" / "leak.txt");
    fs::create_directories(home / "output" / "flow" / ".tmp" / "run2");
    write_file(home / "output" / "Final.MP4", "video");
    fs::create_symlink(outside, home / "output" / "leak.mp4");
    write_file(home / "cache" / "transcribe_tmp" / "v.wav", "wav");
    write_file(home / "cache" / "proxy" / "p.mp4", "proxy");
    const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request", missing = "HTTP/1.1 404 Not Found";
    const std::string bad_path = R"({"error":"bad path"})", not_found = R"({"error":"not found"})";
    const std::string bad_name = R"({"error":"文件名不合法"})", no_file = R"({"error":"文件不存在"})";
    check({
        {"/files/Ab_1-z.PNG", ok, "png"},
        {"/files/files/Ab_1-z.PNG", ok, "png"},
        {"/files/a.b.png", missing, bad_name},
        {"/files/.png", missing, bad_name},
        {"/files/abc", missing, bad_name},
        {"/files/a.txt", missing, bad_name},
        {"/files/Ab_1%2Dz.PNG", missing, bad_name},
        {"/files/x.png.part", missing, bad_name},
        {"/files/nope.png", missing, no_file},
        {"/files/leak.png", missing, no_file},
        {"/output/Final.MP4", ok, "video"},
        {"/output/a.png", bad, bad_path},
        {"/output/a%2Fb.mp4", bad, bad_path},
        {"/output/none.mp4", missing, not_found},
        {"/output/leak.mp4", bad, bad_path},
        {"/artifacts/run1/a.txt", ok, "art"},
        {"/artifacts/run1/a.txt/", missing, not_found},
        {"/artifacts/run1", missing, not_found},
        {"/artifacts/r.1/a.txt", bad, bad_path},
        {"/artifacts/nope/a.txt", missing, R"({"error":"no artifacts"})"},
        {"/artifacts/run2/a.txt", missing, R"({"error":"no artifacts"})"},
        {"/artifacts/run1/leak.txt", bad, bad_path},
        {"/media/audio/v.wav", ok, "wav"},
        {"/media/proxy/p.mp4", ok, "proxy"},
        {"/media/audio/p.mp4", bad, bad_path},
        {"/media/video/p.mp4", missing, not_found},
    });
    // Only GET and HEAD download.
    EXPECT_EQ(status_line(s.authed("PUT", "/media/audio/v.wav")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(body_of(s.authed("HEAD", "/files/nope.png")), "");
}

TEST(McpFiles, ServeFileStatusHeadersRangesAndTags) {
    Server s;
    const fs::path file = s.home.data_home() / "output" / "clip.MP4";
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(file, bytes);
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(100))));
    const std::string etag = "\"1000-100\"";
    const std::string common = "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nETag: \"1000-100\"\r\n"
                               "Content-Disposition: attachment; filename*=UTF-8''clip.MP4\r\n";
    const std::string tail = "Mcp-Session-Id: vexlume-local\r\nConnection: close\r\n\r\n";
    auto get = [&](std::string_view method, std::string extra) {
        return s.request(method, "/output/clip.MP4", fmt::format("Authorization: Bearer {}\r\n{}", kToken, extra));
    };

    const std::string whole = get("GET", "");
    EXPECT_EQ(header_block(whole), "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 1000\r\n" + tail);
    EXPECT_EQ(body_of(whole), bytes);
    EXPECT_EQ(get("HEAD", ""), header_block(whole));

    struct Case {
        std::string range, head, body;
    };
    for (const auto& c : std::vector<Case>{
             {"bytes=0-99", "206 Partial Content\r\n" + common + "Content-Length: 100\r\nContent-Range: bytes 0-99/1000\r\n",
              bytes.substr(0, 100)},
             {"bytes=-100", "206 Partial Content\r\n" + common + "Content-Length: 100\r\nContent-Range: bytes 900-999/1000\r\n",
              bytes.substr(900)},
             {"bytes=-5000", "206 Partial Content\r\n" + common + "Content-Length: 1000\r\nContent-Range: bytes 0-999/1000\r\n",
              bytes},
             {"bytes=990-2000", "206 Partial Content\r\n" + common + "Content-Length: 10\r\nContent-Range: bytes 990-999/1000\r\n",
              bytes.substr(990)},
             {"bytes=1000-", "416 Range Not Satisfiable\r\n" + common + "Content-Range: bytes */1000\r\n", ""},
             {"bytes=-0", "416 Range Not Satisfiable\r\n" + common + "Content-Range: bytes */1000\r\n", ""},
             {"bytes=500-100", "200 OK\r\n" + common + "Content-Length: 1000\r\n", bytes},
             {"bytes=0-1,5-6", "200 OK\r\n" + common + "Content-Length: 1000\r\n", bytes},
             {"Bytes=0-1", "200 OK\r\n" + common + "Content-Length: 1000\r\n", bytes},
             {"bytes=x-", "200 OK\r\n" + common + "Content-Length: 1000\r\n", bytes},
         }) {
        const std::string r = get("GET", fmt::format("Range: {}\r\n", c.range));
        EXPECT_EQ(header_block(r), "HTTP/1.1 " + c.head + tail) << c.range;
        EXPECT_EQ(body_of(r), c.body) << c.range;
    }

    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nETag: \"1000-100\"\r\nAccept-Ranges: bytes\r\n" + tail;
    for (std::string tag : {etag, std::string("*"), std::string(" \"x\" ,\"1000-100\" ")})
        EXPECT_EQ(get("GET", fmt::format("If-None-Match: {}\r\n", tag)), not_modified) << tag;
    for (std::string tag : {"1000-100", "W/\"1000-100\""})
        EXPECT_EQ(status_line(get("GET", fmt::format("If-None-Match: {}\r\n", tag))), "HTTP/1.1 200 OK") << tag;

    // An empty file, a Chinese name and extensions without a type of their own.
    const fs::path art = s.home.data_home() / "output" / "flow" / "r" / "artifacts";
    write_file(art / "empty.bin", "");
    write_file(art / "图.png", "x");
    write_file(art / "a.mov", "m");
    const std::string empty = s.authed("GET", "/artifacts/r/empty.bin");
    EXPECT_THAT(empty, ::testing::HasSubstr("Content-Length: 0\r\n"));
    EXPECT_EQ(body_of(empty), "");
    EXPECT_EQ(status_line(s.request("GET", "/artifacts/r/empty.bin",
                                    fmt::format("Authorization: Bearer {}\r\nRange: bytes=0-\r\n", kToken))),
              "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_THAT(s.authed("GET", "/artifacts/r/%E5%9B%BE.png"),
                ::testing::HasSubstr("Content-Disposition: attachment; filename*=UTF-8''%E5%9B%BE.png\r\n"));
    EXPECT_THAT(s.authed("GET", "/artifacts/r/a.mov"), ::testing::HasSubstr("Content-Type: application/octet-stream\r\n"));
}

TEST(McpFiles, UploadStatusTableAndLimit) {
    Server s;
    const fs::path uploads = s.home.data_home() / "output" / "flow" / "uploads";
    struct Case {
        std::string target, length_line, body, status, answer;
    };
    const std::string bad_ext = R"({"error":"扩展名不在白名单（png jpg jpeg webp gif mp4 mov webm wav mp3 flac m4a）"})";
    const std::string no_length = R"({"error":"缺少 Content-Length（不支持 chunked）"})";
    ::setenv("VEXLUME_MCP_UPLOAD_MB", " 1 ", 1);
    for (const auto& c : std::vector<Case>{
             {"/files", "Content-Length: 3\r\n", "abc", "415 Unsupported Media Type", bad_ext},
             {"/files?name=a", "Content-Length: 3\r\n", "abc", "415 Unsupported Media Type", bad_ext},
             {"/files?name=a.", "Content-Length: 3\r\n", "abc", "415 Unsupported Media Type", bad_ext},
             {"/files?name=a.mkv", "Content-Length: 3\r\n", "abc", "415 Unsupported Media Type", bad_ext},
             {"/files?name=a.png", "", "abc", "411 Length Required", no_length},
             {"/files?name=a.png", "Content-Length: abc\r\n", "abc", "411 Length Required", no_length},
             {"/files?name=a.png", "Content-Length: 0\r\n", "", "411 Length Required", no_length},
             {"/files?name=a.png", "Content-Length: 1048577\r\n", "", "413 Payload Too Large",
              R"({"error":"文件超过上传上限 1 MB"})"},
         }) {
        const std::string r = talk(s.port, upload_head(s.port, c.target, c.length_line) + c.body);
        EXPECT_EQ(status_line(r), "HTTP/1.1 " + c.status) << c.target << " " << c.length_line;
        EXPECT_EQ(body_of(r), c.answer) << c.target << " " << c.length_line;
    }
    // A usable variable of 0 lifts the limit; an unusable one leaves the default of 512 MiB.
    ::setenv("VEXLUME_MCP_UPLOAD_MB", "64MB", 1);
    EXPECT_EQ(body_of(talk(s.port, upload_head(s.port, "/files?name=a.png", "Content-Length: 536870913\r\n"))),
              R"({"error":"文件超过上传上限 512 MB"})");
    ::unsetenv("VEXLUME_MCP_UPLOAD_MB");
    EXPECT_FALSE(fs::exists(uploads)) << "nothing is created before the checks pass";

    // More bytes with the head than announced.
    int fd = connect_from(s.port);
    const std::string glued = upload_head(s.port, "/files?name=a.png", "Content-Length: 2\r\n") + "abcde";
    (void)::send(fd, glued.data(), glued.size(), MSG_NOSIGNAL);
    EXPECT_EQ(body_of(read_all(fd)), R"({"error":"请求体长度对不上"})");
    ::close(fd);

    // The peer closes after 600 of 1,000 bytes: no file is left, not even the partial one.
    fd = connect_from(s.port);
    const std::string head = upload_head(s.port, "/files?name=a.png", "Content-Length: 1000\r\n");
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    vx::testing::wait_until([&] { return files_in(uploads) == 1; });
    const std::string part(600, 'p');
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::string cut = read_all(fd);
    ::close(fd);
    EXPECT_EQ(status_line(cut), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(cut), R"({"error":"连接在传完之前断了"})");
    EXPECT_EQ(files_in(uploads), 0u);
}

TEST(McpFiles, UploadsAreStoredWholeAndServedBack) {
    Server s;
    const fs::path uploads = s.home.data_home() / "output" / "flow" / "uploads";
    // Bytes after the announced length are not read (with the head they would be refused).
    int fd = connect_from(s.port);
    const std::string head = upload_head(s.port, "/files/x/y?name=Photo.PNG", "Content-Length: 5\r\n");
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(vx::testing::wait_until([&] { return files_in(uploads) == 1; }));
    (void)::send(fd, "12345EXTRA", 10, MSG_NOSIGNAL);
    const std::string r = read_all(fd);
    ::close(fd);
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << r;
    EXPECT_THAT(r, ::testing::HasSubstr("Content-Type: application/json\r\n"));
    const vx::Json answer = vx::json::parse(body_of(r)).value();
    const std::string name = answer["name"];
    ASSERT_EQ(name.size(), 40u);
    EXPECT_TRUE(name.ends_with(".png"));
    EXPECT_EQ(vx::json::write(answer),
              fmt::format(R"({{"path":"{}","url":"http://127.0.0.1:{}/files/{}?token={}","name":"{}","bytes":5}})",
                          (uploads / name).string(), s.port, name, kToken, name));
    EXPECT_EQ(vx::testing::read_file(uploads / name), "12345");
    EXPECT_EQ(files_in(uploads), 1u);
    EXPECT_EQ(body_of(s.request("GET", fmt::format("/files/{}?token={}", name, kToken))), "12345");

    // Five uploads at once: four write, the fifth waits for a permit before it creates its file.
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(connect_from(s.port));
        const std::string head = upload_head(s.port, "/files?name=a.wav", "Content-Length: 4\r\n") + "ab";
        (void)::send(fds.back(), head.data(), head.size(), MSG_NOSIGNAL);
        if (i < 4) vx::testing::wait_until([&] { return files_in(uploads) == static_cast<std::size_t>(i + 2); });
    }
    EXPECT_TRUE(vx::testing::wait_until([] { return uploads_waiting() == 1; }));
    EXPECT_EQ(files_in(uploads), 5u);
    (void)::send(fds[0], "cd", 2, MSG_NOSIGNAL);
    EXPECT_EQ(status_line(read_all(fds[0])), "HTTP/1.1 200 OK");
    vx::testing::wait_until([&] { return files_in(uploads) == 6u; });  // four .part files again, two done
    for (std::size_t i = 1; i < fds.size(); ++i) {
        (void)::send(fds[i], "cd", 2, MSG_NOSIGNAL);
        EXPECT_EQ(status_line(read_all(fds[i])), "HTTP/1.1 200 OK");
        ::close(fds[i]);
    }
    ::close(fds[0]);
    EXPECT_EQ(files_in(uploads), 6u);
}

// A body has one deadline from its first read: body_time and its announced
// length at min_body_rate. A caller with the token that trickles a byte every
// 200 ms is cut off there, on /mcp (closed unanswered) as on an upload (400,
// saying it was too slow for its size, no file left), and the only request
// thread is free again; an upload that
// comes steadily but takes longer than body_time alone gets through.
TEST(McpServer, ABodyHasOneDeadlineSizedFromItsLength) {
    ServerParams p;
    p.threads = 1;
    p.body_time = vx::testing::scaled(300ms);
    p.min_body_rate = 10000 / static_cast<std::uint64_t>(vx::testing::time_scale());  // 20,000 bytes: 2 s more
    Server s({}, p);
    const fs::path uploads = s.home.data_home() / "output" / "flow" / "uploads";
    const std::string ping = R"({"id":1,"method":"ping"})";
    struct Case {
        const char* what;
        std::string target;
        std::size_t length, piece;
        std::chrono::milliseconds every;
        std::string status, body;
    };
    for (const auto& c : std::vector<Case>{
             {"a trickled call", "/mcp", 1000, 1, 200ms, "", ""},
             {"a trickled upload", "/files?name=a.png", 1000, 1, 200ms, "HTTP/1.1 400 Bad Request",
              std::string(msg::kUploadTooSlow.substr(0, msg::kUploadTooSlow.find('{'))) + "1.0 KB 的文件须在 "},
             {"a steady upload", "/files?name=a.png", 20000, 2000, 100ms, "HTTP/1.1 200 OK", ""},
         }) {
        const int fd = connect_from(s.port);
        const std::string head = upload_head(s.port, c.target, fmt::format("Content-Length: {}\r\n", c.length));
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const std::string piece(c.piece, '{');
            for (std::size_t sent = 0; sent < c.length && !stop; sent += c.piece) {
                if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
                std::this_thread::sleep_for(c.every);
            }
        });
        const std::string r = read_all(fd);
        stop = true;
        sender.join();
        ::close(fd);
        EXPECT_EQ(status_line(r), c.status) << c.what;
        // The text names the size and the rate it needed, not the system's "timed out".
        if (!c.body.empty()) { EXPECT_THAT(body_of(r), ::testing::HasSubstr(c.body)) << c.what; }
        EXPECT_EQ(body_of(s.authed("POST", "/mcp", ping)), R"({"jsonrpc":"2.0","id":1,"result":{}})") << c.what;
    }
    EXPECT_EQ(files_in(uploads), 1u) << "only the steady upload is kept";
}

TEST(McpLinks, OutputMediaAndArtifactLinks) {
    vx::testing::TestHome home;
    const fs::path data = home.data_home();
    ::setenv("VEXLUME_MCP_PUBLIC_BASE", " http://lan:9/// ", 1);
    EXPECT_EQ(artifact_url_for_path("t", "/any/where/final cut.MP4"), "http://lan:9/output/final%20cut.MP4?token=t");
    EXPECT_EQ(artifact_url_for_path("t", data / "output" / "a.gif"), std::nullopt);
    EXPECT_EQ(artifact_url_for_path("t", fs::path("bad\xff.mp4")), std::nullopt);
    EXPECT_EQ(media_url_for_path("t", data / "cache" / "transcribe_tmp" / "v.WAV"), "http://lan:9/media/audio/v.WAV?token=t");
    EXPECT_EQ(media_url_for_path("t", data / "output" / "v.wav"), std::nullopt);
    EXPECT_EQ(media_url_for_path("t", data / "output" / "transcribe_tmp" / "v.wav"), std::nullopt);
    EXPECT_EQ(media_url_for_path("t", data / "cache" / "proxy" / "p 1.mp4"), "http://lan:9/media/proxy/p%201.mp4?token=t");
    EXPECT_EQ(media_url_for_path("t", data / "cache" / "proxy2" / "p.mp4"), std::nullopt);

    // The run's files in listing order, folders left out; no run, or no folder, lists nothing.
    EXPECT_TRUE(list_run_artifacts("t", "r1").empty());
    const fs::path art = data / "output" / "flow" / ".tmp" / "r1" / "artifacts";
    fs::create_directories(art.parent_path());
    EXPECT_TRUE(list_run_artifacts("t", "r1").empty());
    write_file(art / "图 1.png", "abc");
    fs::create_directories(art / "sub");
    const auto listed = list_run_artifacts("t", "r1");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(vx::json::write(to_json(listed[0])),
              fmt::format(R"({{"name":"图 1.png","path":"{}","bytes":3,"kind":"image",)"
                          R"("url":"http://lan:9/artifacts/r1/%E5%9B%BE%201.png?token=t"}})",
                          (art / "图 1.png").string()));
    ::unsetenv("VEXLUME_MCP_PUBLIC_BASE");
}

// `vexlume --headless` as a real process: it prints the UI address with its
// path prefix and launch token, serves the page and commands to a client that
// exchanged the token, refuses one that did not, and ends cleanly when told to;
// it raises its soft descriptor limit at start; with its descriptors lowered, sockets of a visitor without any credential,
// re-opened above the connection cap, leave the page's commands answered,
// floods from two other addresses leave slow page and agent clients answered
// on both servers, and so do strangers' heads that announce a body they never
// send.
#include "process_util.h"
#include "vx/http/test_client.h"
#include "vx/shell/shell_messages.h"
#include "vx/ui/ui_server.h"
#include "vx/testing/test_home.h"
#include "vx/testing/wait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace std::chrono;
using vx::http::testing::Client;
using vx::http::testing::Socket;

namespace {

// The address the program printed: "UI: http://127.0.0.1:<port><prefix>/?token=<token>".
struct UiLine {
    std::uint16_t port = 0;
    std::string prefix;      // "/" and 32 hex digits
    std::string token_path;  // the prefix, "/?token=" and 64 hex digits
};

std::optional<UiLine> read_ui_line(vx::Process& p) {
    const std::string mark = "UI: http://127.0.0.1:";
    while (true) {
        auto l = p.read_line(vx::testing::work_deadline());
        if (!l) return std::nullopt;
        if (!l->starts_with(mark)) continue;
        size_t slash = l->find('/', mark.size());
        if (slash == std::string::npos) return std::nullopt;
        UiLine ui;
        ui.port = static_cast<std::uint16_t>(std::stoi(l->substr(mark.size(), slash - mark.size())));
        ui.token_path = l->substr(slash);
        ui.prefix = ui.token_path.substr(0, 33);
        return ui;
    }
}

// The token exchanged for the cookie and the page loaded: the fields a command carries.
std::optional<vx::http::Fields> open_page(Client& c, const UiLine& ui) {
    auto exchanged = c.get(ui.token_path);
    if (!exchanged || exchanged->status != 303) return std::nullopt;
    const std::string& set = *exchanged->field("Set-Cookie");
    vx::http::Fields h{{"Cookie", set.substr(0, set.find(';'))}};
    auto page = c.get(ui.prefix + "/", h);
    std::string mark = "name=\"vexlume-page\" content=\"";
    size_t at = page ? page->body.find(mark) : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    h.push_back({std::string(vx::app::ui::kPageHeader), page->body.substr(at + mark.size(), 64)});
    return h;
}

// The MCP port from "MCP: http://127.0.0.1:<port>/mcp", which follows the UI line.
std::optional<std::uint16_t> read_mcp_port(vx::Process& p) {
    const std::string mark = "MCP: http://127.0.0.1:";
    while (true) {
        auto l = p.read_line(vx::testing::work_deadline());
        if (!l) return std::nullopt;
        if (l->starts_with(mark)) return static_cast<std::uint16_t>(std::stoi(l->substr(mark.size())));
    }
}

// `vexlume --headless` in a data home of its own with 1,024 descriptors, the
// hard limit too, so that each server's cap is 256: its UI line read and its
// page opened.
struct Capped {
    vx::testing::TestHome home;
    vx::Process p;
    UiLine ui;
    vx::http::Fields page;  // what a command carries

    void start() {
        p = start_vexlume({"--headless"}, {"prlimit", "--nofile=1024:1024"});
        ASSERT_TRUE(p.valid());
        auto line = read_ui_line(p);
        ASSERT_TRUE(line) << "no UI line; stderr: " << p.take_stderr();
        ui = *line;
        Client c(ui.port);
        auto h = open_page(c, ui);
        ASSERT_TRUE(h);
        page = *h;
    }
};

// Visitors without any credential (http_flood), one process for each source
// address and port: `count` sockets each, every one re-opened 10 ms after the
// server closes it.
struct Floods {
    explicit Floods(int n) : count(n) {}
    int count;
    std::vector<vx::Process> procs;

    void start(std::uint16_t port, const char* from, const std::string& head) {
        vx::ProcessOptions o;
        o.argv = {VX_HTTP_FLOOD, std::to_string(port), from, std::to_string(count), "10", head};
        o.stdin_mode = vx::StdinMode::Pipe;
        auto f = vx::Process::start(std::move(o));
        ASSERT_TRUE(f) << f.error();
        procs.push_back(std::move(*f));
        ASSERT_EQ(procs.back().read_line(vx::testing::work_deadline()).value_or(""), "ready");
    }
    // Each flood's "reopened <n>".
    std::vector<long> reopened() {
        std::vector<long> out;
        for (auto& f : procs) {
            const bool asked = f.write_line("").has_value();
            const std::string line = asked ? f.read_line(vx::testing::work_deadline()).value_or("") : "";
            out.push_back(line.starts_with("reopened ") ? std::stol(line.substr(9)) : -1);
        }
        return out;
    }
    // Waits until every flood has had as many sockets closed and re-opened as
    // it holds: the server's cap is full and the floods' sockets cycle. The
    // time that took, or none when they never did.
    std::optional<milliseconds> cycling() {
        const auto from = steady_clock::now();
        if (!vx::testing::wait_until([&] {
                auto n = reopened();
                return std::all_of(n.begin(), n.end(), [&](long r) { return r >= count; });
            }))
            return std::nullopt;
        return duration_cast<milliseconds>(steady_clock::now() - from);
    }
    std::string stop() {
        std::string out;
        for (auto& f : procs) {
            f.close_stdin();
            out += f.read_line(vx::testing::work_deadline()).value_or("?") + "; ";
            f.wait(vx::testing::work_deadline());
        }
        return out;
    }
};

// Of `tries` requests, each on a connection of its own and sent `after` its
// connect, how many were answered 200 with `body`.
int answered(std::uint16_t port, const std::string& request, std::string_view body, milliseconds after,
             int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) {
        Socket s = Socket::connect(port);
        if (after > 0ms) std::this_thread::sleep_for(after);
        if (!s.valid() || !s.send(request)) continue;
        auto r = s.read_response(5s);
        if (r && r->status == 200 && r->body == body) ++n;
    }
    return n;
}

void end(vx::Process& p) {
    p.close_stdin();
    auto status = p.wait(vx::testing::work_deadline());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->describe();
}

}  // namespace

TEST(Headless, PrintsTheAddressAndServesThePage) {
    vx::testing::TestHome home;
    vx::Process p = start_vexlume({"--headless"});
    ASSERT_TRUE(p.valid());
    auto ui = read_ui_line(p);
    ASSERT_TRUE(ui) << "no UI line; stderr: " << p.take_stderr();
    ASSERT_EQ(ui->token_path.size(), 33u + 8u + 64u) << ui->token_path;
    EXPECT_EQ(ui->token_path.substr(33, 8), "/?token=") << ui->token_path;
    EXPECT_EQ(ui->token_path.find_first_not_of("0123456789abcdef", 1), 33u) << ui->token_path;
    EXPECT_EQ(ui->token_path.find_first_not_of("0123456789abcdef", 41), std::string::npos) << ui->token_path;
    Client c(ui->port);
    EXPECT_EQ(c.get(ui->prefix + "/index.html")->status, 403u);
    auto h = open_page(c, *ui);
    ASSERT_TRUE(h);
    EXPECT_NE(c.get(ui->prefix + "/", *h)->body.find(ui->prefix + std::string(vx::app::ui::kBridgePath)),
              std::string::npos);
    auto version = c.request("POST", ui->prefix + "/invoke/plugin:app%7Cversion", *h, "{}");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "\"0.1.7\"");
    // A program command reaches the real dispatcher.
    auto info = c.request("POST", ui->prefix + "/invoke/data_home_info", *h, "{}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200u) << info->body;
    EXPECT_NE(info->body.find(home.data_home().string()), std::string::npos) << info->body;
    auto unknown = c.request("POST", ui->prefix + "/invoke/no_such_command", *h, "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400u);
    EXPECT_EQ(unknown->body, "\"Command no_such_command not found\"");
    end(p);
}

// A start with a soft descriptor limit of 256 under a hard one of 1,024
// raises the soft one to the hard one, and logs the figures and the cap
// they give each server once.
TEST(Headless, RaisesTheDescriptorLimitAtStart) {
    vx::testing::TestHome home;
    vx::Process p = start_vexlume({"--headless"}, {"prlimit", "--nofile=256:1024"});
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(read_ui_line(p)) << "no UI line; stderr: " << p.take_stderr();
    const std::string limits = vx::testing::read_file(fmt::format("/proc/{}/limits", p.pid()));
    std::istringstream open_files(limits.substr(limits.find("Max open files") + 14));
    std::string soft, hard;
    open_files >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "1024 1024") << limits;
    end(p);
    const std::string log = vx::testing::read_file(home.appdata() / "vexlume" / "logs" / "app.log");
    const std::string line = fmt::format(vx::app::msg::kFdLimit, "1024", "256", "1024", 256);
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice: " << log;
}

// 1,024 descriptors give a cap of 256 connections. A local process without
// any credential keeps 320 sockets open, each with one cookie-less request
// whose 403 it reads, re-opening each socket the server closes; meanwhile the
// page's commands, each on a new connection, are still answered.
TEST(Headless, RefusedSocketsAboveTheCapLeaveThePageAnswered) {
    Capped capped;
    ASSERT_NO_FATAL_FAILURE(capped.start());
    auto& [home, p, ui, h] = capped;

    constexpr int kThreads = 4, kPerThread = 80;
    const std::string refused = vx::http::testing::request_text("GET", ui.prefix + "/index.html", ui.port);
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> visitors;
    for (int t = 0; t < kThreads; ++t)
        visitors.emplace_back([&] {
            std::vector<Socket> socks(kPerThread);
            while (!stop) {
                for (auto& s : socks) {
                    // Readable: the 403 (read and kept) or the server's close (re-opened).
                    pollfd pf{s.fd(), POLLIN, 0};
                    if (s.valid() && ::poll(&pf, 1, 0) == 0) continue;
                    char buf[4096];
                    if (s.valid() && ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                    s = Socket::connect(ui.port);
                    if (s.valid() && s.send(refused)) ++opened;
                }
            }
        });
    // The cap is full of them before the page asks.
    EXPECT_TRUE(vx::testing::wait_until([&] { return opened >= 4 * kThreads * kPerThread; }));
    // Each command on a connection of its own, as a page's are once the ones it had were closed.
    int answered = 0;
    constexpr int kCommands = 60;
    for (int i = 0; i < kCommands; ++i) {
        auto r = Client(ui.port).request("POST", ui.prefix + "/invoke/plugin:app%7Cversion", h, "{}");
        if (r && r->status == 200 && r->body == "\"0.1.7\"") ++answered;
    }
    stop = true;
    for (auto& t : visitors) t.join();
    EXPECT_GE(answered, kCommands * 9 / 10) << "of " << kCommands << " commands; " << opened << " visitor sockets";
    end(p);
}

// With 1,024 descriptors, the hard limit too, each server's cap is 256. Two
// processes without any credential, from 127.0.0.2 and 127.0.0.3, hold 500
// sockets each at each server, every one with an unfinished head and
// re-opened 10 ms after the server closes it. Once every flood's sockets
// cycle (faster than the servers' 10 s head deadline could close them, so
// only the cap's making room does), a page and an agent on 127.0.0.1 whose
// requests come 100 ms after their connect are still answered: at the cap
// the server makes room from the source holding the most connections
// without a whole head, not from whoever waited longest.
TEST(Headless, SlowClientsAreAnsweredUnderAFloodFromTwoAddresses) {
    Capped capped;
    const std::string token = "flood-test-token";
    ::setenv("VEXLUME_MCP_TOKEN", token.c_str(), 1);  // after the data home, which clears it
    ASSERT_NO_FATAL_FAILURE(capped.start());
    auto& [home, p, ui, h] = capped;
    auto mcp = read_mcp_port(p);
    ASSERT_TRUE(mcp) << "no MCP line; stderr: " << p.take_stderr();

    Floods floods(500);
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        ASSERT_NO_FATAL_FAILURE(floods.start(ui.port, from, fmt::format("POST {}/invoke/x HTTP/1.1\r\n", ui.prefix)));
        ASSERT_NO_FATAL_FAILURE(floods.start(*mcp, from, "POST /mcp HTTP/1.1\r\n"));
    }
    const auto cycling = floods.cycling();
    ASSERT_TRUE(cycling) << "the floods' sockets were never closed: " << floods.stop();
    EXPECT_LT(*cycling, 10s) << "only the head deadline closed the floods' sockets, not the cap";

    constexpr int kTries = 30;
    int pages = 0, agents = 0;
    std::thread page_client([&] {
        pages = answered(ui.port,
                         vx::http::testing::request_text("POST", ui.prefix + "/invoke/plugin:app%7Cversion", ui.port,
                                                         h, "{}"),
                         "\"0.1.7\"", 100ms, kTries);
    });
    std::thread agent_client([&] {
        agents = answered(*mcp,
                          vx::http::testing::request_text("POST", "/mcp", *mcp, {{"Authorization", "Bearer " + token}},
                                                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
                          R"({"jsonrpc":"2.0","id":1,"result":{}})", 100ms, kTries);
    });
    page_client.join();
    agent_client.join();
    const std::string reopened = floods.stop();
    EXPECT_GE(pages, kTries * 9 / 10) << "page requests answered of " << kTries << "; floods: " << reopened;
    EXPECT_GE(agents, kTries * 9 / 10) << "agent requests answered of " << kTries << "; floods: " << reopened;
    end(p);
}

// The same cap of 256. Two processes without any credential, from 127.0.0.2
// and 127.0.0.3, hold 300 sockets each at the page's server, every one a POST
// that announces a body of 1,000,000 bytes and sends none of it: one with
// another site's Host, one with this launch's Host and prefix but no cookie.
// Each is answered 403 on its head, its body never waited for, and lingers
// among the connections that make room, so a page on 127.0.0.1 is still
// answered, whether it sends at once or 100 ms after its connect.
TEST(Headless, StrangersAnnouncingABodyLeaveThePageAnswered) {
    Capped capped;
    ASSERT_NO_FATAL_FAILURE(capped.start());
    auto& [home, p, ui, h] = capped;

    Floods floods(300);
    ASSERT_NO_FATAL_FAILURE(floods.start(
        ui.port, "127.0.0.2", "POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: 1000000\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(floods.start(ui.port, "127.0.0.3",
                                         fmt::format("POST {}/invoke/plugin:app%7Cversion HTTP/1.1\r\n"
                                                     "Host: 127.0.0.1:{}\r\nContent-Length: 1000000\r\n\r\n",
                                                     ui.prefix, ui.port)));
    ASSERT_TRUE(floods.cycling()) << "the floods' sockets were never closed: " << floods.stop();

    constexpr int kTries = 30;
    const std::string request =
        vx::http::testing::request_text("POST", ui.prefix + "/invoke/plugin:app%7Cversion", ui.port, h, "{}");
    int at_once = 0, later = 0;
    std::thread quick([&] { at_once = answered(ui.port, request, "\"0.1.7\"", 0ms, kTries); });
    std::thread slow([&] { later = answered(ui.port, request, "\"0.1.7\"", 100ms, kTries); });
    quick.join();
    slow.join();
    const std::string reopened = floods.stop();
    EXPECT_GE(at_once, kTries * 9 / 10) << "sent at once, answered of " << kTries << "; floods: " << reopened;
    EXPECT_GE(later, kTries * 9 / 10) << "sent 100 ms after the connect, answered of " << kTries
                                      << "; floods: " << reopened;
    end(p);
}

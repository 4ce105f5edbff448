// The MCP server at the speed of the socket: "tools/list" on loopback with
// one connection per request (the server's own rule), 16 clients at once,
// a bounded number of requests each; "rps" is the rate over all clients and
// "p99_ms" each client's 99th-percentile latency, averaged. Then one
// "tools/call" (vexlume_list_workspace, which runs workspace_list through
// invoke) over the socket beside the page's round trip of the same command
// through the UI server's /invoke, in one run over one kernel in a temporary
// data home: wall time per call, one client, a new connection per MCP
// request as the server wants, one kept-alive connection for the page as a
// browser keeps. Beside them the catalogue build and the cost of one tool
// call's argument check and frame.
#include "vx/dispatch/dispatch.h"
#include "vx/http/test_client.h"
#include "vx/mcp/catalog.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/dispatcher.h"
#include "vx/shell/bootstrap.h"
#include "vx/ui/app_context.h"
#include "vx/ui/ui_server.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view kToken = "bench-token";

namespace ui = vx::app::ui;

struct Bench {
    std::optional<vx::kernel::Kernel> kernel;
    std::unique_ptr<vx::mcp::McpServer> server;
    std::uint16_t port = 0;
    std::string request, call_request;
    ui::AppContext context = ui::build_app_context();
    std::unique_ptr<ui::UiServer> ui;
    std::string ui_request;

    Bench() {
        std::string home = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        ::setenv("VEXLUME_HOME", home.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        auto k = vx::app::bootstrap_kernel();
        if (!k) std::abort();
        kernel.emplace(std::move(*k));
        vx::app::start_dispatcher(*kernel);

        auto l = vx::mcp::bind_listener("127.0.0.1", 0);
        if (!l) std::abort();
        auto listener = std::make_shared<vx::mcp::Listener>(std::move(*l));
        port = listener->port();
        vx::mcp::McpState state{std::string(kToken), {}, {}, "127.0.0.1", port};
        vx::mcp::tools::install_tools(state, *kernel);
        server = vx::mcp::McpServer::start(listener, std::move(state));
        request = mcp_request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        call_request = mcp_request(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vexlume_list_workspace","arguments":{}}})");

        auto s = ui::UiServer::start(context, ui::UiServerParams{});
        if (!s) std::abort();
        ui = std::move(*s);
        const auto ui_port = static_cast<std::uint16_t>(ui->port());
        vx::http::testing::Client c(ui_port);
        auto exchanged = c.get(ui->start_url().substr(ui->origin().size()));
        const std::string& set = *exchanged->field("Set-Cookie");
        const std::string cookie = set.substr(0, set.find(';'));
        const std::string page_html = c.get(ui->prefix() + "/index.html", {{"Cookie", cookie}})->body;
        const std::string mark = fmt::format("<meta name=\"{}\" content=\"", ui::kPageMeta);
        const std::string page = page_html.substr(page_html.find(mark) + mark.size(), 64);
        ui_request = vx::http::testing::request_text(
            "POST", ui->prefix() + "/invoke/workspace_list", ui_port,
            {{"Cookie", cookie}, {std::string(ui::kPageHeader), page}, {"Content-Type", "application/json"}}, "{}");
    }

    std::string mcp_request(std::string_view body) const {
        return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           port, kToken, body.size(), body);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// One request on a fresh connection, read until the server closes; false on any fault.
bool exchange(std::uint16_t port, std::string_view request, std::size_t& received) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[65536];
    received = 0;
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
        if (n < 0) ok = false;
        else received += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

void BM_ToolsList(benchmark::State& state) {
    auto& b = bench();
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t received = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!exchange(b.port, b.request, received) || received < 20000) {
            state.SkipWithError("no full answer");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (!ms.empty())
        state.counters["p99_ms"] = benchmark::Counter(ms[ms.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// One tools/call on a fresh connection, as an agent's client sends it.
void BM_ToolsCall(benchmark::State& state) {
    auto& b = bench();
    std::size_t received = 0;
    for (auto _ : state) {
        if (!exchange(b.port, b.call_request, received) || received < 100) {
            state.SkipWithError("no full answer");
            break;
        }
    }
}

// The same command as the page calls it: /invoke on its kept-alive connection.
void BM_PageInvoke(benchmark::State& state) {
    auto& b = bench();
    auto sock = vx::http::testing::Socket::connect(static_cast<std::uint16_t>(b.ui->port()));
    for (auto _ : state) {
        if (!sock.send(b.ui_request)) {
            state.SkipWithError("send failed");
            break;
        }
        auto r = sock.read_response(std::chrono::seconds(10));
        if (!r || r->status != 200) {
            state.SkipWithError(r ? ("status " + std::to_string(r->status) + " " + r->body).c_str() : "no answer");
            break;
        }
    }
}

void BM_BuildCatalogue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vx::mcp::build_tools_list());
}

void BM_ArgumentCheck(benchmark::State& state) {
    const vx::Json args = {{"graph", {{"nodes", vx::Json::array()}, {"edges", vx::Json::array()}}},
                           {"label", "x"},
                           {"refresh", true}};
    for (auto _ : state) benchmark::DoNotOptimize(vx::mcp::validate_tool_arguments("vexlume_run_graph", args));
}

void BM_ToolCallFrame(benchmark::State& state) {
    vx::mcp::ToolCallLog log;
    vx::mcp::ToolContext context{log};
    const vx::Json params = {{"name", "vexlume_recent_calls"}, {"arguments", {{"limit", 5}}}};
    for (auto _ : state) benchmark::DoNotOptimize(vx::mcp::tools::handle_tools_call(params, context));
}

BENCHMARK(BM_ToolsList)->Threads(16)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ToolsCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PageInvoke)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgumentCheck);
BENCHMARK(BM_ToolCallFrame);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::_Exit(0);
}

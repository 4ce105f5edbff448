// The MCP server at the speed of the socket: "tools/list" on loopback with
// one connection per request (the server's own rule), 16 clients at once,
// a bounded number of requests each; "rps" is the rate over all clients and
// "p99_ms" each client's 99th-percentile latency, averaged. Beside it the
// catalogue build and the cost of one tool call's argument check and frame.
#include "vx/mcp/catalog.h"
#include "vx/mcp/endpoint.h"
#include "vx/mcp/server.h"
#include "vx/mcp/tools/dispatcher.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::string_view kToken = "bench-token";

struct Bench {
    std::unique_ptr<vx::mcp::McpServer> server;
    std::uint16_t port = 0;
    std::string request;

    Bench() {
        auto l = vx::mcp::bind_listener("127.0.0.1", 0);
        if (!l) std::abort();
        auto listener = std::make_shared<vx::mcp::Listener>(std::move(*l));
        port = listener->port();
        vx::mcp::McpState state{std::string(kToken), {}, {}, "127.0.0.1", port};
        state.tools_call = vx::mcp::tools::handle_tools_call;
        server = vx::mcp::McpServer::start(listener, std::move(state));
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
        request = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                              "Content-Length: {}\r\n\r\n{}",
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

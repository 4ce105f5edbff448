// Commands at the speed of the socket: 8 keep-alive clients on loopback drive
// a bare echo handler and the UI server's /invoke side by side in one run, on
// the same HTTP layer with the same settings. /invoke runs the real dispatcher
// over a kernel in a temporary data home. Compare the "rps" counters: a
// command's over the echo's is its ratio; "p50_us" and "p99_us" are each
// client's latency percentiles, averaged over the 8 clients; "cs_per_req" and
// "cpu_us_per_req" are the whole process's context switches and CPU time
// (servers and clients together) over the requests of all clients.
#include "vx/dispatch/dispatch.h"
#include "vx/http/server.h"
#include "vx/http/test_client.h"
#include "vx/shell/bootstrap.h"
#include "vx/ui/app_context.h"
#include "vx/ui/ui_server.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace {

using vx::http::testing::Socket;
namespace ui = vx::app::ui;

struct Servers {
    std::unique_ptr<vx::http::Server> echo;
    ui::AppContext context = ui::build_app_context();
    std::optional<vx::kernel::Kernel> kernel;
    std::unique_ptr<ui::UiServer> ui;
    std::string prefix, cookie, page;

    Servers() {
        std::string home = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        ::setenv("VEXLUME_HOME", home.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        auto k = vx::app::bootstrap_kernel();
        if (!k) std::abort();
        kernel.emplace(std::move(*k));
        vx::app::start_dispatcher(*kernel);

        ui::UiServerParams p;  // its HTTP layer: the defaults below, as the echo's
        auto s = ui::UiServer::start(context, p);
        if (!s) std::abort();
        ui = std::move(*s);
        vx::http::Params hp;
        hp.threads = p.threads;
        auto e = vx::http::Server::start(hp, [](vx::http::Request r, vx::http::Reply reply) {
            reply.send(vx::http::make_response(200, "application/json", std::move(r.body)));
        });
        if (!e) std::abort();
        echo = std::move(*e);

        prefix = ui->prefix();
        vx::http::testing::Client c(static_cast<std::uint16_t>(ui->port()));
        auto exchanged = c.get(ui->start_url().substr(ui->origin().size()));
        const std::string& set = *exchanged->field("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
        std::string body = c.get(prefix + "/index.html", {{"Cookie", cookie}})->body;
        std::string mark = fmt::format("<meta name=\"{}\" content=\"", ui::kPageMeta);
        page = body.substr(body.find(mark) + mark.size(), 64);
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

// One keep-alive connection per benchmark thread; each iteration one request.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

struct Usage {
    double switches = 0, cpu_us = 0;
    static Usage now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
        return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), us(u.ru_utime) + us(u.ru_stime)};
    }
};

void drive(benchmark::State& state, std::uint16_t port, const std::string& request) {
    Socket sock = Socket::connect(port);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    const Usage before = Usage::now();
    auto sent = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sent = std::chrono::steady_clock::now();
        if (!sock.send(request)) {
            state.SkipWithError("send failed");
            break;
        }
        auto r = sock.read_response(std::chrono::seconds(10));
        if (!r || r->status != 200) {
            state.SkipWithError(r ? ("status " + std::to_string(r->status) + " " + r->body).c_str() : "no answer");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    // Each client sees the process's usage over about the same span: their
    // average over all requests (kAvgThreads averages the clients' shares).
    const Usage after = Usage::now();
    const double requests = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())) *
                            static_cast<double>(state.threads());
    state.counters["cs_per_req"] =
        benchmark::Counter((after.switches - before.switches) / requests, benchmark::Counter::kAvgThreads);
    state.counters["cpu_us_per_req"] =
        benchmark::Counter((after.cpu_us - before.cpu_us) / requests, benchmark::Counter::kAvgThreads);
    state.counters["p50_us"] = benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Echo(benchmark::State& state) {
    auto& s = servers();
    drive(state, s.echo->port(), vx::http::testing::request_text("POST", "/echo", s.echo->port(), {}, "{}"));
}

void BM_Invoke(benchmark::State& state, const char* command, const char* args) {
    auto& s = servers();
    auto port = static_cast<std::uint16_t>(s.ui->port());
    std::string target = s.prefix + "/invoke/" + command;
    drive(state, port,
          vx::http::testing::request_text(
              "POST", target, port,
              {{"Cookie", s.cookie}, {std::string(ui::kPageHeader), s.page}, {"Content-Type", "application/json"}},
              args));
}

// Cheapest asynchronous command, a synchronous one, and one the UI server answers itself.
BENCHMARK(BM_Echo)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Invoke, get_config, "get_config", R"({"key":"db.path"})")->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Invoke, flow_list_queue, "flow_list_queue", "{}")->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Invoke, app_version, "plugin:app%7Cversion", "{}")->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    servers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Pool jobs and server threads may still run: end without static destructors.
    std::_Exit(0);
}

// vexlume-http-standin: serves a route script on 127.0.0.1 (any free port,
// written to --port-file once listening), logs each request as a JSON line
// to --log, and runs until SIGTERM or SIGINT.
//   vexlume-http-standin --script routes.json --port-file port [--log requests.jsonl]
#include "vx/http_standin/server.h"

#include "vx/file.h"

#include <fmt/format.h>

#include <csignal>
#include <string_view>

int main(int argc, char** argv) {
    std::filesystem::path script_path, port_file, log;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view k = argv[i];
        if (k == "--script") script_path = argv[i + 1];
        else if (k == "--port-file") port_file = argv[i + 1];
        else if (k == "--log") log = argv[i + 1];
    }
    if (script_path.empty() || port_file.empty()) {
        fmt::print(stderr, "usage: vexlume-http-standin --script FILE --port-file FILE [--log FILE]\n");
        return 2;
    }
    auto text = vx::read_file(script_path);
    if (!text) {
        fmt::print(stderr, "cannot read {}: {}\n", script_path.string(), text.error().message());
        return 1;
    }
    auto script = vx::json::parse(*text);
    if (!script) {
        fmt::print(stderr, "bad script: {}\n", script.error().text());
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads exist
    auto server = vx::http_standin::Server::start(std::move(*script), log);
    if (!server) {
        fmt::print(stderr, "{}\n", server.error());
        return 1;
    }
    if (auto w = vx::write_file_atomic(port_file, fmt::format("{}\n", (*server)->port())); !w) {
        fmt::print(stderr, "cannot write {}: {}\n", port_file.string(), w.error().message());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

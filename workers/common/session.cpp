// The worker session loop and its small helpers.
#include "vx/worker/session.h"

#include "vx/channel.h"
#include "vx/worker/worker_messages.h"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <mutex>
#include <thread>

namespace vx::worker {

Json error_reply(std::string text) { return {{"status", "error"}, {"message", std::move(text)}}; }

std::optional<std::string> text_of(const Json& job, std::string_view key) {
    auto it = job.find(std::string(key));
    if (it == job.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void progress(std::string_view line) {
    std::cerr << line << '\n';
    std::cerr.flush();
}

void run_session(std::istream& in, std::ostream& out, const JobHandler& handle) {
    // The reader hands jobs on in order and answers cancels at once.
    Channel<std::string> lines;
    std::mutex mutex;
    std::stop_source running;  // of the job being handled
    std::jthread reader([&] {
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (auto job = json::parse(line); job && job->is_object() && job->value("cmd", "") == "cancel") {
                std::lock_guard lock(mutex);
                running.request_stop();
                continue;
            }
            if (!lines.send(std::move(line))) break;
        }
        lines.close();
    });
    while (auto line = lines.recv()) {
        Json reply;
        auto job = json::parse(*line);
        if (!job || !job->is_object()) {
            reply = error_reply(fmt::format(msg::kNotJson, line->substr(0, 200)));
        } else if (job->value("cmd", std::string()) == "shutdown") {
            break;
        } else {
            std::stop_token stop;
            {
                std::lock_guard lock(mutex);
                running = std::stop_source();
                stop = running.get_token();
            }
            try {
                reply = handle(*job, stop);
            } catch (const std::exception& e) {
                reply = error_reply(e.what());
            }
        }
        out << json::write(reply) << '\n';
        out.flush();
    }
    // The reader may still wait on an input that stays open: leave without it.
    out.flush();
    std::_Exit(0);
}

}  // namespace vx::worker

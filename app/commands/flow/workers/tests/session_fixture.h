// Shared pieces of the worker tests: a run context in a temporary data home
// whose worker table points at the stand-in programs, and a node context
// that records the progress it is given.
#pragma once

#include "vx/flow/workers/run_context.h"
#include "vx/flow/workers/worker_io.h"
#include "vx/standin/standin_testing.h"
#include "vx/testing/test_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vx::app::flow::testing {

// Progress lines a node received, and its cancel flag and stop.
struct NodeProbe {
    exec::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::pair<std::string, std::optional<float>>>> seen =
        std::make_shared<std::vector<std::pair<std::string, std::optional<float>>>>();

    exec::NodeContext context() const {
        exec::NodeContext c;
        c.cancel = cancel;
        c.stop = stop.get_token();
        c.progress = [mu = mu, seen = seen](std::string_view m, std::optional<float> f) {
            std::lock_guard lock(*mu);
            seen->emplace_back(std::string(m), f);
        };
        return c;
    }
    std::vector<std::pair<std::string, std::optional<float>>> progress() const {
        std::lock_guard lock(*mu);
        return *seen;
    }
};

// Shorter waits than the program's, restored afterwards.
struct FastTimings {
    WorkerTimings saved = worker_timings();
    FastTimings() {
        worker_timings().log_poll = std::chrono::milliseconds(100);
        worker_timings().shutdown_wait = std::chrono::milliseconds(1500);
    }
    ~FastTimings() { worker_timings() = saved; }
};

inline std::shared_ptr<RunContext> make_run(const vx::testing::TestHome& home, std::string id = "run1") {
    auto run = std::make_shared<RunContext>();
    run->data_home = home.data_home();
    run->run_dir = home.data_home() / "output" / "flow" / id;
    run->execution_id = id;
    run->services = std::make_shared<ServiceDir>();
    run->gpu = std::make_shared<GpuGate>();
    const auto plugin = vx::standin::role_exe("vexlume-plugin-standin");
    run->workers["echo"] = WorkerSpec{plugin, {}, {}};
    // The same role under other names; the argument tells their records apart.
    for (std::string name : {"a", "b", "c"}) run->workers[name] = WorkerSpec{plugin, {"--name", name}, {}};
    run->workers["liveportrait"] = WorkerSpec{vx::standin::role_exe("vexlume-liveportrait-worker"), {}, {}};
    return run;
}

// The record events of a role with the given "event" value.
inline std::vector<vx::Json> events_of(std::string_view role, std::string_view event) {
    std::vector<vx::Json> out;
    for (auto& e : vx::standin::read_record(role))
        if (e.value("event", "") == event) out.push_back(e);
    return out;
}

}  // namespace vx::app::flow::testing

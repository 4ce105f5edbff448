// A run event sink that keeps every event it is given, for the tests to read.
#pragma once

#include "vx/exec/node_runner.h"

#include <mutex>
#include <vector>

struct RecordingSink : vx::exec::RunEventSink {
    std::mutex mu;
    std::vector<vx::records::RunEvent> events;
    void emit(const vx::records::RunEvent& e) override {
        std::lock_guard lock(mu);
        events.push_back(e);
    }
};

// What a run hands every node: the runner that does a node's work, the
// context each node operation receives, and the sink that shows run events.
// The executor knows only these interfaces; the application supplies them.
#pragma once

#include "vx/json.h"
#include "vx/records/catalogue_records.h"
#include "vx/records/run_records.h"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vx::exec {

// The run's cancel flag: false at the start, set once by a cancel request.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Node progress: a message and an optional fraction in [0, 1].
using ProgressReporter = std::function<void(std::string_view message, std::optional<float> progress)>;

struct NodeContext {
    CancelFlag cancel;
    // Stop of this attempt: requested on a time-out and on cancel. An
    // operation returns within about 250 ms of it.
    std::stop_token stop;
    ProgressReporter progress;

    bool cancelled() const { return (cancel && cancel->load()) || stop.stop_requested(); }
    void report(std::string_view message, std::optional<float> fraction = std::nullopt) const {
        if (progress) progress(message, fraction);
    }
};

// A node's outputs object (output-port name -> value; files as path texts)
// or the failure text.
using NodeOutcome = std::expected<vx::Json, std::string>;

// Does the work of every node of one run; called from several node tasks at
// once, each call blocking its own task thread until the node is done.
class NodeRunner {
public:
    virtual ~NodeRunner() = default;
    virtual NodeOutcome dispatch(const records::NodeType& type, const vx::Json& inputs, const NodeContext& ctx) = 0;
};

// Receives every run event after it is in the run's events.jsonl.
class RunEventSink {
public:
    virtual ~RunEventSink() = default;
    virtual void emit(const records::RunEvent& event) = 0;
};

}  // namespace vx::exec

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
// Set it with request_cancel: a bare store is seen by node operations
// (NodeContext::cancelled) and before each attempt, but does not wake a run
// that waits for a running attempt, so that attempt's stop is not requested.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag and requests the stop of every CancelWatch on it.
void request_cancel(const CancelFlag& flag);

// While it lives, request_cancel(flag) requests `stop` (at once when the
// flag is already set).
class CancelWatch {
public:
    CancelWatch(CancelFlag flag, std::stop_source stop);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    CancelFlag flag_;
    std::stop_source stop_;
};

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

// Does the work of every node of one run; called from several threads at
// once, each call blocking its thread until the node's work is done.
class NodeRunner {
public:
    virtual ~NodeRunner() = default;
    virtual NodeOutcome dispatch(const records::NodeType& type, const vx::Json& inputs, const NodeContext& ctx) = 0;
    // True when the work of `type` returns at once (no worker, no engine, no
    // wait): it then runs on the thread that drives the run, and its time-out
    // is judged when it returns. Other work runs on a pool thread of its own.
    virtual bool runs_inline(const records::NodeType& type) const {
        (void)type;
        return false;
    }
    // Why the node may not run with these inputs at all, looked at once
    // before its cache look-up and its attempts: the node then fails with
    // the text, without an attempt. Nothing lets it run.
    virtual std::optional<std::string> refuse(const records::NodeType& type, const vx::Json& inputs) const {
        (void)type;
        (void)inputs;
        return std::nullopt;
    }
};

// Receives every run event after it is in the run's events.jsonl.
class RunEventSink {
public:
    virtual ~RunEventSink() = default;
    virtual void emit(const records::RunEvent& event) = 0;
};

}  // namespace vx::exec

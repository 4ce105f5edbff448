// Computing graphs on ggml's CPU backend. An engine keeps one Runner for a
// whole call (one compute at a time): one thread pool instead of one per graph,
// one compute allocator reused from graph to graph, and the caller's stop
// token polled after every node, so a stop ends the graph with "cancelled".
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "vx/tensor/graph.h"

struct ggml_backend;
struct ggml_threadpool;
struct ggml_gallocr;

namespace vx::tensor {

struct RunnerParams {
    int n_threads = 1;
    uint32_t poll = 50;  // ggml's spin level between nodes (0..100)
};

class Runner {
public:
    static Result<std::unique_ptr<Runner>> create(const RunnerParams& params = {});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Allocates the graph's tensors (weights already have theirs), copies its
    // inputs in and computes its outputs. The outputs stay readable until the
    // next compute on this runner. A stop request fails with "cancelled".
    // A graph computed before runs again as it was built and placed, with its
    // inputs' current values, while the runner holds it; once another graph
    // has been allocated or reserved here it fails instead.
    Result<void> compute(Graph& graph, std::stop_token stop);
    // Whether `graph` was allocated here and its buffers are still its own.
    bool holds(const Graph& graph) const {
        return graph.built_ && graph.allocation_ == allocation_;
    }
    // Plans the compute buffer for `graph` without computing it: later graphs
    // of the same form whose tensors are no larger then run without allocating.
    Result<void> reserve(Graph& graph);

    const RunnerParams& params() const { return params_; }
    // Graph parameters that size split products for this runner's threads.
    GraphParams graph_params() const {
        GraphParams p;
        p.n_threads = params_.n_threads;
        return p;
    }
    // Bytes of the compute buffer the allocator holds for the graphs so far.
    size_t buffer_bytes() const;
    // The longest time between two node ends in the last compute.
    std::chrono::nanoseconds longest_node() const { return longest_; }

private:
    explicit Runner(const RunnerParams& params) : params_(params) {}
    static bool poll_stop(void* self);
    // The forward graph of `graph`'s outputs, in its context.
    static ggml_cgraph* forward(Graph& graph);

    RunnerParams params_;
    ggml_backend* backend_ = nullptr;
    ggml_threadpool* pool_ = nullptr;
    ggml_gallocr* galloc_ = nullptr;
    std::stop_token stop_;
    std::chrono::steady_clock::time_point last_{};
    std::chrono::nanoseconds longest_{0};
    uint64_t allocation_ = 0;  // the number of the last graph allocated or reserved here
};

}  // namespace vx::tensor

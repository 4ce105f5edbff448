// The CPU graph runner: a backend with its own thread pool, ggml's graph
// allocator, and an abort callback that polls the caller's stop token and
// records how long each node took (the callback runs once per node).
#include "vx/tensor/runner.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <fmt/format.h>

#include <atomic>

#include "vx/tensor/cpu.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::tensor {
namespace {

// Allocation numbers unique in the process, so that no runner holds a graph
// another one placed.
uint64_t next_allocation() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace

Result<std::unique_ptr<Runner>> Runner::create(const RunnerParams& params) {
    route_ggml_log();
    // ggml's pool has room for at most GGML_MAX_N_THREADS threads
    if (params.n_threads < 1 || params.n_threads > GGML_MAX_N_THREADS)
        return std::unexpected(fmt::format(msg::kThreadPool, params.n_threads));
    auto cpu_r = cpu_backend();
    if (!cpu_r) return std::unexpected(cpu_r.error());
    const CpuBackend& cpu = **cpu_r;
    std::unique_ptr<Runner> r(new Runner(params));
    r->backend_ = ggml_backend_dev_init(cpu.device, nullptr);
    if (!r->backend_) return std::unexpected(std::string(msg::kBackend));
    ggml_threadpool_params tp = ggml_threadpool_params_default(params.n_threads);
    tp.poll = params.poll;
    r->pool_ = cpu.threadpool_new(&tp);
    if (!r->pool_) return std::unexpected(fmt::format(msg::kThreadPool, params.n_threads));
    cpu.set_n_threads(r->backend_, params.n_threads);
    cpu.set_threadpool(r->backend_, r->pool_);
    cpu.set_abort_callback(r->backend_, &Runner::poll_stop, r.get());
    r->galloc_ = ggml_gallocr_new(cpu.buffer_type);
    if (!r->galloc_) return std::unexpected(std::string(msg::kAllocFailed));
    return r;
}

Runner::~Runner() {
    if (galloc_) ggml_gallocr_free(galloc_);
    if (backend_) ggml_backend_free(backend_);
    if (pool_) (*cpu_backend())->threadpool_free(pool_);  // a pool comes from a loaded backend
}

bool Runner::poll_stop(void* self) {
    auto* r = static_cast<Runner*>(self);
    const auto now = std::chrono::steady_clock::now();
    r->longest_ = std::max(r->longest_, std::chrono::duration_cast<std::chrono::nanoseconds>(now - r->last_));
    r->last_ = now;
    return r->stop_.stop_requested();
}

Result<void> Runner::compute(Graph& graph, std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(std::string(msg::kCancelled));
    if (graph.built_ && !holds(graph)) return std::unexpected(std::string(msg::kDisplaced));
    if (!graph.built_) {
        ggml_cgraph* gf = forward(graph);
        allocation_ = next_allocation();
        if (!ggml_gallocr_alloc_graph(galloc_, gf)) return std::unexpected(std::string(msg::kAllocFailed));
        graph.built_ = gf, graph.allocation_ = allocation_;
    }
    ggml_cgraph* gf = graph.built_;
    // an input no output depends on gets no buffer from the allocator: there
    // is nothing to fill, and writing to it would abort
    for (const auto& in : graph.inputs_)
        if (in.tensor->buffer) ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
    stop_ = std::move(stop);
    longest_ = std::chrono::nanoseconds(0);
    last_ = std::chrono::steady_clock::now();
    const ggml_status status = ggml_backend_graph_compute(backend_, gf);
    stop_ = {};
    if (status == GGML_STATUS_ABORTED) return std::unexpected(std::string(msg::kCancelled));
    if (status != GGML_STATUS_SUCCESS) return std::unexpected(fmt::format(msg::kComputeFailed, ggml_status_to_string(status)));
    return {};
}

size_t Runner::buffer_bytes() const { return ggml_gallocr_get_buffer_size(galloc_, 0); }

ggml_cgraph* Runner::forward(Graph& graph) {
    ggml_cgraph* gf = ggml_new_graph_custom(graph.ctx_, graph.params_.max_nodes, false);
    for (ggml_tensor* t : graph.outputs_) ggml_build_forward_expand(gf, t);
    return gf;
}

Result<void> Runner::reserve(Graph& graph) {
    ggml_cgraph* gf = forward(graph);
    allocation_ = next_allocation();
    if (!ggml_gallocr_reserve(galloc_, gf)) return std::unexpected(std::string(msg::kAllocFailed));
    return {};
}

}  // namespace vx::tensor

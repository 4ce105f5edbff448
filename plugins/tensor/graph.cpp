// The graph's own context, its inputs and outputs, and reading results back.
#include "vx/tensor/graph.h"

#include <ggml-backend.h>

#include <fmt/format.h>

#include <cstring>

#include "vx/tensor/tensor_messages.h"

namespace vx::tensor {

Graph::Graph(const GraphParams& params) : params_(params) {
    // The context holds only tensor records and the graph, not tensor data: the final true is
    // ggml's no_alloc. Its size follows from max_nodes, which room() then enforces.
    ggml_init_params p{params_.max_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(params_.max_nodes, false),
                       nullptr, true};
    ctx_ = ggml_init(p);
}

// Every tensor made in this context goes with it, so pointers handed out must not outlive the
// Graph.
Graph::~Graph() { ggml_free(ctx_); }

Result<void> Graph::room(const char* op, size_t tensors) const {
    // Keep one graph's worth of room: the runner builds the graph in this context.
    const size_t need = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(params_.max_nodes, false);
    // Asking before the tensors are made turns a full context into an error the caller can handle.
    if (ggml_used_mem(ctx_) + need > ggml_get_mem_size(ctx_))
        return std::unexpected(fmt::format(msg::kOpFailed, op, fmt::format(msg::kNodeLimit, params_.max_nodes)));
    return {};
}

Result<void> Graph::indices_below(const char* op, const ggml_tensor* rows, int64_t limit) const {
    // Only inputs have values while the graph is being built. If rows is computed by another op,
    // no entry matches and the check succeeds without looking at anything.
    for (const auto& in : inputs_) {
        if (in.tensor != rows) continue;
        // The values are kept as raw bytes, so their number comes from the type's size, and each
        // is copied out instead of read through a cast pointer. Types other than I32 are read as
        // 64-bit integers.
        const size_t n = in.bytes.size() / ggml_type_size(rows->type);
        for (size_t i = 0; i < n; ++i) {
            int64_t v = 0;
            if (rows->type == GGML_TYPE_I32) {
                int32_t x;
                std::memcpy(&x, in.bytes.data() + 4 * i, 4);
                v = x;
            } else {
                std::memcpy(&v, in.bytes.data() + 8 * i, 8);
            }
            if (v < 0 || v >= limit)
                return std::unexpected(fmt::format(msg::kOpFailed, op, fmt::format(msg::kIndexRange, v, limit - 1)));
        }
    }
    return {};
}

Result<ggml_tensor*> Graph::input(ggml_type type, std::span<const int64_t> ne, const void* data, size_t count) {
    if (auto ok = room("input", 1); !ok) return std::unexpected(ok.error());
    int64_t n = 1;
    bool ok = !ne.empty() && ne.size() <= 4;
    // One to four sizes, all positive, whose product fits in 64 bits. Once ok is false the later
    // sizes are not multiplied, and n is not used.
    for (int64_t d : ne) ok = ok && d > 0 && !__builtin_mul_overflow(n, d, &n);
    // ggml lists the innermost axis first, and the messages show the outermost first: ne = {3, 2}
    // is reported as 2 by 3.
    const Shape outer(ne.rbegin(), ne.rend());
    if (!ok) return std::unexpected(fmt::format(msg::kOpFailed, "input", fmt::format(msg::kShapeArg, shape_text(outer))));
    if (static_cast<size_t>(n) != count)
        return std::unexpected(fmt::format(msg::kInputSize, inputs_.size(), shape_text(outer), count));
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    // The context has no room for data, so the values are copied here and the caller's buffer may
    // go once this returns.
    Input in{t, std::vector<std::byte>(ggml_nbytes(t))};
    std::memcpy(in.bytes.data(), data, in.bytes.size());
    inputs_.push_back(std::move(in));
    return t;
}

Result<ggml_tensor*> Graph::input_f32(std::span<const int64_t> ne, std::span<const float> values) {
    return input(GGML_TYPE_F32, ne, values.data(), values.size());
}

Result<ggml_tensor*> Graph::input_i32(std::span<const int64_t> ne, std::span<const int32_t> values) {
    return input(GGML_TYPE_I32, ne, values.data(), values.size());
}

Result<void> Graph::set_input(ggml_tensor* t, ggml_type type, const void* data, size_t count) {
    for (auto& in : inputs_) {
        if (in.tensor != t) continue;
        // The type is compared as well as the size, since F32 and I32 values are equally wide and
        // the byte count could not tell them apart. The pointer difference is the input's index
        // for the message.
        if (t->type != type || count * ggml_type_size(type) != in.bytes.size())
            return std::unexpected(fmt::format(msg::kInputSize, &in - inputs_.data(), shape_text(shape_of(t)), count));
        std::memcpy(in.bytes.data(), data, in.bytes.size());
        return {};
    }
    return std::unexpected(fmt::format(msg::kOpFailed, "input", msg::kNotAnInput));
}

Result<void> Graph::set_input_f32(ggml_tensor* t, std::span<const float> values) {
    return set_input(t, GGML_TYPE_F32, values.data(), values.size());
}

Result<void> Graph::set_input_i32(ggml_tensor* t, std::span<const int32_t> values) {
    return set_input(t, GGML_TYPE_I32, values.data(), values.size());
}

void Graph::output(ggml_tensor* t) {
    // The flag tells ggml's allocator not to reuse this tensor's memory for later nodes, so the
    // result can still be read after the run.
    ggml_set_output(t);
    outputs_.push_back(t);
}

Result<std::vector<float>> read_f32(const ggml_tensor* t) {
    // The bytes are fetched as one block and read in order, which would mix up the values of a
    // tensor with gaps or swapped axes.
    if (!ggml_is_contiguous(t)) return std::unexpected(fmt::format(msg::kOpFailed, "read", fmt::format(msg::kNotContiguous, t->name)));
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (t->type != GGML_TYPE_F32 && !(t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16))
        return std::unexpected(fmt::format(msg::kOpFailed, "read", fmt::format(msg::kType, "an", type_text(t->type), "F32, F16 or BF16")));
    std::vector<std::byte> raw(ggml_nbytes(t));
    // The read goes through the backend because the tensor may lie in device memory. raw holds t's
    // own type: six F16 values take 12 bytes here and become six floats in out.
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32)
        std::memcpy(out.data(), raw.data(), raw.size());
    else
        traits->to_float(raw.data(), out.data(), static_cast<int64_t>(out.size()));
    return out;
}

}  // namespace vx::tensor

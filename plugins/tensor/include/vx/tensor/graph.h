// One compute graph under construction and the checked ops that build it:
// each op first checks what ggml would assert (ggml aborts the process) and
// what the CPU kernels need, and returns an error text instead. Ops count axes
// as ggml does (0 innermost); texts print shapes outer axis first. Large
// products are split into column blocks of about GraphParams::node_seconds each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "vx/tensor/tensor.h"

namespace vx::tensor {

struct LaneTail;

struct GraphParams {
    size_t max_nodes = 16384;
    int n_threads = 1;                // of the runner that computes the graph (Runner::graph_params)
    double node_seconds = 0.1;        // longest wanted node, at the rate below
    double flops_per_thread = 3e10;   // a product's rate per thread on this class of machine
    double node_flop_limit() const { return node_seconds * flops_per_thread * n_threads; }
};

class Graph {
public:
    explicit Graph(const GraphParams& params = {});
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() const { return ctx_; }
    const GraphParams& params() const { return params_; }

    // Inputs: the values are kept and copied in once the graph is allocated.
    // `ne` counts ggml's way (innermost first).
    Result<ggml_tensor*> input_f32(std::span<const int64_t> ne, std::span<const float> values);
    Result<ggml_tensor*> input_i32(std::span<const int64_t> ne, std::span<const int32_t> values);
    // New values for an input of this graph (as many as it holds), copied in
    // at the next compute: a graph a runner still holds computes again
    // without being built or allocated again (Runner::holds).
    Result<void> set_input_f32(ggml_tensor* t, std::span<const float> values);
    Result<void> set_input_i32(ggml_tensor* t, std::span<const int32_t> values);
    // Marks a result to be computed and kept.
    void output(ggml_tensor* t);

    // --- checked ops ---------------------------------------------------------
    // a [K, M, ...] (weights: rows of K), b [K, N, B2, B3] with B2, B3
    // multiples of a's: result F32 [M, N, B2, B3]; then, where given, bias
    // [M] added to every column, act applied and residual (repeating to the
    // result's shape) added: by the product's kernel as it stores its sums
    // where it computes the product and takes them (an F32 bias, GELU's exact
    // form, an F32 residual of the result's shape), else as the add and unary
    // ops after it.
    Result<ggml_tensor*> mul_mat(ggml_tensor* a, ggml_tensor* b, ggml_tensor* bias = nullptr,
                                 std::optional<ggml_unary_op> act = {}, ggml_tensor* residual = nullptr);
    // b repeats to the shape of a (each size of b divides a's).
    Result<ggml_tensor*> add(ggml_tensor* a, ggml_tensor* b);
    Result<ggml_tensor*> sub(ggml_tensor* a, ggml_tensor* b);
    Result<ggml_tensor*> mul(ggml_tensor* a, ggml_tensor* b);
    Result<ggml_tensor*> div(ggml_tensor* a, ggml_tensor* b);
    Result<ggml_tensor*> scale(ggml_tensor* a, float s);
    Result<ggml_tensor*> concat(ggml_tensor* a, ggml_tensor* b, int axis);
    Result<ggml_tensor*> reshape(ggml_tensor* a, std::initializer_list<int64_t> ne);
    Result<ggml_tensor*> view(ggml_tensor* a, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb,
                              size_t offset);
    Result<ggml_tensor*> permute(ggml_tensor* a, int ax0, int ax1, int ax2, int ax3);
    Result<ggml_tensor*> cont(ggml_tensor* a);
    Result<ggml_tensor*> cast(ggml_tensor* a, ggml_type type);
    // Row indices that are inputs of this graph are checked against the rows
    // there are (ggml aborts on one outside); computed indices are the caller's.
    Result<ggml_tensor*> get_rows(ggml_tensor* a, ggml_tensor* rows);
    Result<ggml_tensor*> set_rows(ggml_tensor* dst, ggml_tensor* src, ggml_tensor* rows);
    Result<ggml_tensor*> norm(ggml_tensor* a, float eps);
    Result<ggml_tensor*> rms_norm(ggml_tensor* a, float eps);
    // norm(a) · w + b, w and b of a's row length: one op where the CPU kernel
    // takes them, else three.
    Result<ggml_tensor*> layer_norm(ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps);
    Result<ggml_tensor*> group_norm(ggml_tensor* a, int groups, float eps);
    Result<ggml_tensor*> soft_max_ext(ggml_tensor* a, ggml_tensor* mask, float scale, float max_bias);
    // q [D, Nq, H, B], k and v [D, Nk, Hkv, B] (H a multiple of Hkv); mask F16.
    // F32 keys and values without a mask go to the tensor layer's own kernel
    // where the CPU has it (see is_attention), others to ggml's op.
    Result<ggml_tensor*> flash_attn_ext(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                        float scale);
    // a [D, H, N, B] rotated over its first n_dims; positions I32 [N].
    Result<ggml_tensor*> rope_ext(ggml_tensor* a, ggml_tensor* positions, int n_dims, int mode, float freq_base,
                                  float freq_scale = 1.0f);
    // kernel [K, Cin, Cout], data [L, Cin, B].
    Result<ggml_tensor*> conv_1d(ggml_tensor* kernel, ggml_tensor* data, int stride, int pad, int dilation);
    // The columns of a 1-D convolution of width k over a [T, C, B] (F32)
    // padded with left and right zero frames: [C * k, T', B], T' = T + left +
    // right - k + 1, column t holding channel c's tap j at c * k + j (ggml's
    // im2col layout), the product with the kernel's rows [C * k, out] after it.
    Result<ggml_tensor*> frame_columns(ggml_tensor* a, int k, int left, int right);
    // kernel [KW, KH, Cin, Cout], data [W, H, Cin, B].
    Result<ggml_tensor*> conv_2d_direct(ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1,
                                        int d0, int d1);
    Result<ggml_tensor*> pad_ext(ggml_tensor* a, std::initializer_list<int> left_right);  // up to 8 values
    Result<ggml_tensor*> unary(ggml_tensor* a, ggml_unary_op op);
    // x · tanh(softplus(x)), one op where the CPU kernel takes a, else three.
    Result<ggml_tensor*> mish(ggml_tensor* a);
    // A tensor for later copies or sets to fill: a node that computes nothing,
    // so the allocator gives it memory from its first use on (a plain new
    // tensor is a leaf, which holds its memory for the whole graph).
    Result<ggml_tensor*> scratch(ggml_type type, std::span<const int64_t> ne);

private:
    friend class Runner;
    struct Input {
        ggml_tensor* tensor;
        std::vector<std::byte> bytes;
    };
    Result<void> room(const char* op, size_t tensors) const;
    Result<void> indices_below(const char* op, const ggml_tensor* rows, int64_t limit) const;
    Result<ggml_tensor*> input(ggml_type type, std::span<const int64_t> ne, const void* data, size_t count);
    Result<void> set_input(ggml_tensor* t, ggml_type type, const void* data, size_t count);
    Result<ggml_tensor*> product(ggml_tensor* a, ggml_tensor* b, const LaneTail& tail);
    Result<ggml_tensor*> split_mul_mat(ggml_tensor* a, ggml_tensor* b, int64_t blocks, const LaneTail& tail);
    Result<ggml_tensor*> after_product(ggml_tensor* y, ggml_tensor* bias, std::optional<ggml_unary_op> act,
                                       ggml_tensor* residual);
    Result<ggml_tensor*> after_product(ggml_tensor* y, const LaneTail& tail);
    Result<ggml_tensor*> binary(const char* op, ggml_tensor* a, ggml_tensor* b,
                                ggml_tensor* (*build)(ggml_context*, ggml_tensor*, ggml_tensor*));

    GraphParams params_;
    ggml_context* ctx_ = nullptr;
    std::vector<Input> inputs_;
    std::vector<ggml_tensor*> outputs_;
    // Set by the first compute: the graph and the allocation that placed it
    // (numbered across all runners of the process).
    ggml_cgraph* built_ = nullptr;
    uint64_t allocation_ = 0;
};

// Whether t is an attention node of Graph::flash_attn_ext, in either form.
bool is_attention(const ggml_tensor* t);

// The values of a computed F32, F16 or BF16 tensor as F32, in ggml's order.
Result<std::vector<float>> read_f32(const ggml_tensor* t);

}  // namespace vx::tensor

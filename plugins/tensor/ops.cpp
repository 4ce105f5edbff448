// The checked ops of vx/tensor/graph.h: each tests the preconditions ggml
// asserts when the op is built or computed on the CPU, then builds it.
// Products above the node FLOP limit become column blocks of the activation,
// one node each, copied into one output.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "activations.h"
#include "lane_attention.h"
#include "lane_product.h"
#include "vx/tensor/cpu.h"
#include "vx/tensor/graph.h"
#include "vx/tensor/tensor_messages.h"

namespace vx::tensor {
namespace {

// Returned as std::unexpected so that a check can leave a function of any Result type with it.
std::unexpected<std::string> op_failure(const char* op, std::string what) {
    return std::unexpected(fmt::format(msg::kOpFailed, op, what));
}

std::string st(const ggml_tensor* t) { return shape_text(shape_of(t)); }

bool is_float(ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// ggml divides by these sizes: an empty operand would stop the process.
bool empty(const ggml_tensor* t) { return t && ggml_nelements(t) == 0; }

// Each size of a must be a whole multiple of b's: b [512, 1] repeats over a [512, 10], b [512, 3]
// does not. The test for sizes of zero or less comes first, since the remainder divides by them.
bool repeats(const ggml_tensor* b, const ggml_tensor* a) {
    for (int d = 0; d < 4; ++d)
        if (b->ne[d] <= 0 || a->ne[d] % b->ne[d] != 0) return false;
    return true;
}

// Both macros return from the function they stand in, so they work just in functions that return a
// Result. The room for n nodes is asked for before the nodes are built, and n is the largest
// number the code after it may add.
#define VX_ROOM(op, n)                                          \
    if (auto room_ = room(op, n); !room_) return std::unexpected(room_.error())
// The message is formatted after the condition has failed, so its arguments cost nothing on the
// good path.
#define VX_CHECK(cond, op, ...) \
    if (!(cond)) return op_failure(op, fmt::format(__VA_ARGS__))

}  // namespace

// Gives act(a × b + bias) + residual. The last three travel down to product as a tail, which the
// lane kernel applies to its columns or after_product turns into ops of their own.
Result<ggml_tensor*> Graph::mul_mat(ggml_tensor* a, ggml_tensor* b, ggml_tensor* bias, std::optional<ggml_unary_op> act,
                                   ggml_tensor* residual) {
    // a tail the kernel cannot take runs as the ops after the whole product
    if (!lane_tail_bias_fits(a, bias) || (act && *act != GGML_UNARY_OP_GELU_ERF)) {
        auto y = product(a, b, {});
        if (!y) return y;
        return after_product(*y, bias, act, residual);
    }
    // The kernel adds the residual column by column, so it needs the exact shape of the result:
    // for a [512, 256] and b [512, 10] a residual [256, 10] goes into the tail, while [256, 1] is
    // left for the broadcasting add below.
    const bool result_shaped = residual && residual->type == GGML_TYPE_F32 && residual->nb[0] == sizeof(float) &&
                               residual->ne[0] == a->ne[1] && residual->ne[1] == b->ne[1] &&
                               residual->ne[2] == b->ne[2] && residual->ne[3] == b->ne[3];
    // A set act can be passed on as a plain flag because anything but the exact GELU has returned
    // above.
    auto y = product(a, b, {bias, act.has_value(), result_shaped ? residual : nullptr});
    if (!y || !residual || result_shaped) return y;
    return add(*y, residual);
}

// The tail as the ops after a product its kernel did not compute.
Result<ggml_tensor*> Graph::after_product(ggml_tensor* y, ggml_tensor* bias, std::optional<ggml_unary_op> act,
                                          ggml_tensor* residual) {
    // The order is fixed: the bias belongs inside the activation and the residual outside it. Each
    // step is a checked op, so a bias or residual that does not broadcast ends as an error here.
    if (bias) {
        auto s = add(y, bias);
        if (!s) return s;
        y = *s;
    }
    if (act) {
        auto u = unary(y, *act);
        if (!u) return u;
        y = *u;
    }
    return residual ? add(y, residual) : y;
}
// Same steps for a tail that was meant for the kernel; its flag stands for the exact GELU.
Result<ggml_tensor*> Graph::after_product(ggml_tensor* y, const LaneTail& tail) {
    return after_product(y, tail.bias, tail.gelu ? std::optional(GGML_UNARY_OP_GELU_ERF) : std::nullopt, tail.add);
}

// Checks the operands, then takes one of three ways: a batch over one matrix is flattened and
// comes back in here as a 2-D product, a 2-D product above the FLOP limit goes to split_mul_mat,
// and the rest becomes a single product by the lane kernel or ggml.
Result<ggml_tensor*> Graph::product(ggml_tensor* a, ggml_tensor* b, const LaneTail& tail) {
    const char* op = "mul_mat";
    // Must stay first: the broadcast check divides by sizes of a.
    VX_CHECK(!empty(a) && !empty(b), op, msg::kEmpty, empty(a) ? st(a) : st(b));
    VX_CHECK(a->ne[0] == b->ne[0], op, msg::kMulMatInner, st(a), st(b));
    VX_CHECK(b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0, op, msg::kBroadcast, st(a), st(b));
    // For a quantized type nb[0] is the size of a block, so this asks for blocks packed along the
    // row. Gaps between rows are still allowed.
    VX_CHECK(!ggml_is_transposed(a) && a->nb[0] == ggml_type_size(a->type), op, msg::kNotContiguous, st(a));
    VX_CHECK(b->nb[0] == ggml_type_size(b->type), op, msg::kNotContiguous, st(b));
    auto cpu = cpu_backend();
    if (!cpu) return op_failure(op, cpu.error());
    const ggml_type_traits_cpu* traits = (*cpu)->type_traits(a->type);
    const ggml_type vec_dot = traits->vec_dot_type;
    VX_CHECK(traits->vec_dot != nullptr, op, msg::kType, "a weight", type_text(a->type),
             "a type with a CPU product");
    // ggml converts F32 activations to the type its dot product for a reads; the other accepted
    // input is one that has this type already.
    VX_CHECK(b->type == GGML_TYPE_F32 || b->type == vec_dot, op, msg::kType, "an activation", type_text(b->type),
             "F32 or " + type_text(vec_dot));
    // One matrix over a batch of column sets laid out one after the other is
    // one product over all their columns (split and kernel choice included).
    if (a->ne[2] == 1 && a->ne[3] == 1 && b->ne[2] * b->ne[3] > 1 && b->nb[2] == b->nb[1] * size_t(b->ne[1]) &&
        b->nb[3] == b->nb[2] * size_t(b->ne[2])) {
        // The three are the view of b, the view of the residual and the reshape; the product
        // inside asks for its own.
        VX_ROOM(op, 3);
        // With b [512, 10, 4] this is 40 columns; the product is [M, 40] and is reshaped to [M,
        // 10, 4].
        const int64_t n = b->ne[1] * b->ne[2] * b->ne[3];
        ggml_tensor* columns = ggml_view_2d(ctx_, b, b->ne[0], n, b->nb[1], 0);
        // a residual whose column sets are laid out the same way is one too
        const ggml_tensor* r = tail.add;
        const bool joined = r && r->nb[2] == r->nb[1] * size_t(r->ne[1]) && r->nb[3] == r->nb[2] * size_t(r->ne[2]);
        LaneTail t = tail;
        // A residual with gaps between its column sets cannot be viewed as one matrix, so it is
        // kept out of the tail and added once the result has its batch shape again.
        t.add = joined ? ggml_view_2d(ctx_, tail.add, r->ne[0], n, r->nb[1], 0) : nullptr;
        auto y = product(a, columns, t);
        if (!y) return y;
        // Asked again because the inner product has added its nodes since the first request.
        VX_ROOM(op, 1);
        ggml_tensor* shaped = ggml_reshape_4d(ctx_, *y, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
        return r && !joined ? add(shaped, tail.add) : shaped;
    }
    // One multiplication and one addition for each element of a and column of b, in double so that
    // large sizes cannot overflow an integer.
    const double flops = 2.0 * double(a->ne[0]) * double(a->ne[1]) * double(b->ne[1]) * double(b->ne[2]) * double(b->ne[3]);
    const double limit = params_.node_flop_limit();
    // A limit of zero or less turns splitting off, and a single column cannot be split. For K = M
    // = 1000 and 100 columns the count is 2e8; a limit of 6e7 gives 3.33, rounded up to 4 blocks,
    // and there are never more blocks than columns.
    if (limit > 0 && flops > limit && b->ne[1] > 1 && a->ne[2] == 1 && a->ne[3] == 1 && b->ne[2] == 1 && b->ne[3] == 1)
        return split_mul_mat(a, b, std::min<int64_t>(b->ne[1], static_cast<int64_t>(std::ceil(flops / limit))), tail);
    VX_ROOM(op, kLaneProductNodes);
    // The residual is tested as well as the operands: if the kernel cannot take it, the whole
    // product goes to ggml and the tail follows as ops.
    if (lane_product_chosen(a, b) && lane_tail_add_fits(a, b, tail.add))
        return lane_product(ctx_, a, b, nullptr, lane_q8_best_set(), lane_f32_best_set(), tail);
    return after_product(ggml_mul_mat(ctx_, a, b), tail);
}

// Column blocks of a 2-D `b` (token ranges), one product each, into their
// contiguous parts of one output: every block converts only its own columns,
// and the join is no join at all (our kernel writes its part in place) or a
// plain copy (ggml's concat goes element by element, slower than the products
// it joins). Each part takes a view of the previous part's result, so the
// parts run in order and the last view, over the whole output, depends on all
// of them. View offsets are relative to the previous view and wrap around
// below it; ggml adds them up in size_t.
Result<ggml_tensor*> Graph::split_mul_mat(ggml_tensor* a, ggml_tensor* b, int64_t blocks, const LaneTail& tail) {
    // Eight is the longest way through a block: the views of b, the output and the residual,
    // ggml's product, the three tail ops and the copy. The two more are the output and the last
    // view.
    VX_ROOM("mul_mat", 8 * static_cast<size_t>(blocks) + 2);
    const int64_t M = a->ne[1], N = b->ne[1];
    // Rounded up, so the last block may be shorter: 10 columns in 4 blocks give 3, 3, 3 and 1. It
    // can also take fewer blocks than asked, as 9 columns in 4 blocks give three of 3, but never
    // more.
    const int64_t cols = (N + blocks - 1) / blocks;
    const int64_t ne[] = {M, N};
    auto made = scratch(GGML_TYPE_F32, ne);
    if (!made) return made;
    ggml_tensor *out = *made, *prev = out;
    for (int64_t n0 = 0; n0 < N; n0 += cols) {
        const int64_t n = std::min(cols, N - n0);
        ggml_tensor* columns = ggml_view_2d(ctx_, b, b->ne[0], n, b->nb[1], n0 * b->nb[1]);
        // The offset wanted is counted from the start of out, but ggml adds the one prev already
        // has. With M = 4 and 3 columns per block, blocks start at bytes 0, 48 and 96, so the
        // third view is given 96 - 48 = 48.
        ggml_tensor* dst = ggml_view_2d(ctx_, prev, M, n, out->nb[1], n0 * out->nb[1] - prev->view_offs);
        LaneTail t = tail;
        // The residual has a value for each column and is cut like b. The bias holds one value per
        // row of a, so the blocks share it whole.
        if (tail.add) t.add = ggml_view_2d(ctx_, tail.add, M, n, tail.add->nb[1], n0 * tail.add->nb[1]);
        // Chosen anew for each block, as its width counts: 33 columns in 4 blocks give 9, 9, 9 and
        // 6, and the last is below kLaneMinColumns, so ggml computes it. Both ways end in dst and
        // can be mixed in one chain.
        if (lane_product_chosen(a, columns) && lane_tail_add_fits(a, columns, t.add)) {
            prev = lane_product(ctx_, a, columns, dst, lane_q8_best_set(), lane_f32_best_set(), t);
            continue;
        }
        auto y = after_product(ggml_mul_mat(ctx_, a, columns), t);
        if (!y) return y;
        // ggml_cpy returns a view of dst, so prev carries both the dependency on this block and
        // the offset that the next view subtracts.
        prev = ggml_cpy(ctx_, *y, dst);
    }
    return ggml_view_2d(ctx_, prev, M, N, out->nb[1], size_t(0) - prev->view_offs);
}

// Broadcast add, sub, mul and div: b repeats to a's shape; the CPU kernels take a float
// a with b of F32 or of a's type.
Result<ggml_tensor*> Graph::binary(const char* op, ggml_tensor* a, ggml_tensor* b,
                                   ggml_tensor* (*build)(ggml_context*, ggml_tensor*, ggml_tensor*)) {
    // Only b is stretched, and the result takes a's shape, so the larger operand has to be a.
    VX_CHECK(repeats(b, a), op, msg::kBroadcast, st(b), st(a));
    VX_CHECK(is_float(a->type), op, msg::kType, "an", type_text(a->type), "F32, F16 or BF16");
    VX_CHECK(b->type == GGML_TYPE_F32 || b->type == a->type, op, msg::kTypesDiffer, type_text(a->type), type_text(b->type));
    // The elements of a must be packed within a row; its rows may lie apart, so many views pass.
    VX_CHECK(a->nb[0] == ggml_type_size(a->type), op, msg::kNotContiguous, st(a));
    VX_ROOM(op, 1);
    return build(ctx_, a, b);
}

Result<ggml_tensor*> Graph::add(ggml_tensor* a, ggml_tensor* b) { return binary("add", a, b, ggml_add); }
Result<ggml_tensor*> Graph::sub(ggml_tensor* a, ggml_tensor* b) { return binary("sub", a, b, ggml_sub); }
Result<ggml_tensor*> Graph::mul(ggml_tensor* a, ggml_tensor* b) { return binary("mul", a, b, ggml_mul); }
Result<ggml_tensor*> Graph::div(ggml_tensor* a, ggml_tensor* b) { return binary("div", a, b, ggml_div); }

Result<ggml_tensor*> Graph::scale(ggml_tensor* a, float s) {
    VX_CHECK(a->type == GGML_TYPE_F32, "scale", msg::kType, "an", type_text(a->type), "F32");
    // the CPU kernel walks the source as one block, so a strided view must be
    // made contiguous first (Graph::cont) rather than reach it
    VX_CHECK(ggml_is_contiguous(a), "scale", msg::kNotContiguous, st(a));
    VX_ROOM("scale", 1);
    return ggml_scale(ctx_, a, s);
}

Result<ggml_tensor*> Graph::concat(ggml_tensor* a, ggml_tensor* b, int axis) {
    VX_CHECK(axis >= 0 && axis < 4, "concat", msg::kAxis, axis, 3);
    VX_CHECK(a->type == b->type, "concat", msg::kTypesDiffer, type_text(a->type), type_text(b->type));
    // Sizes must agree except along the axis, which counts in ggml's order with 0 innermost: [4,
    // 3] and [4, 5] join on axis 1 to [4, 8].
    for (int d = 0; d < 4; ++d) VX_CHECK(d == axis || a->ne[d] == b->ne[d], "concat", msg::kConcatSizes, st(a), st(b), axis);
    VX_ROOM("concat", 1);
    return ggml_concat(ctx_, a, b, axis);
}

Result<ggml_tensor*> Graph::reshape(ggml_tensor* a, std::initializer_list<int64_t> ne) {
    int64_t n[4];
    // ne comes in ggml's order, innermost first; the reversed copy is what to_ne reads and the
    // messages show.
    const Shape outer(std::rbegin(ne), std::rend(ne));
    VX_CHECK(to_ne(outer, n), "reshape", msg::kShapeArg, shape_text(outer));
    VX_CHECK(ggml_is_contiguous(a), "reshape", msg::kNotContiguous, st(a));
    // A reshape moves no data, so the count must stay the same; this is also what stops an uneven
    // head split, where a width of 10 over 4 heads would keep 8.
    VX_CHECK(n[0] * n[1] * n[2] * n[3] == ggml_nelements(a), "reshape", msg::kElements, st(a), ggml_nelements(a),
             shape_text(outer), n[0] * n[1] * n[2] * n[3]);
    // A block cannot straddle two rows: with Q8_0's blocks of 32, a row of 64 passes and one of 48
    // does not.
    VX_CHECK(n[0] % ggml_blck_size(a->type) == 0, "reshape", msg::kType, "a", type_text(a->type), "whole blocks per row");
    VX_ROOM("reshape", 1);
    switch (ne.size()) {
        case 1: return ggml_reshape_1d(ctx_, a, n[0]);
        case 2: return ggml_reshape_2d(ctx_, a, n[0], n[1]);
        case 3: return ggml_reshape_3d(ctx_, a, n[0], n[1], n[2]);
        default: return ggml_reshape_4d(ctx_, a, n[0], n[1], n[2], n[3]);
    }
}

Result<ggml_tensor*> Graph::view(ggml_tensor* a, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb,
                                 size_t offset) {
    int64_t n[4];
    const Shape outer(std::rbegin(ne), std::rend(ne));
    // Strides are given from the second dimension on, one fewer than the sizes, because the first
    // follows from the type.
    VX_CHECK(to_ne(outer, n) && nb.size() + 1 == ne.size(), "view", msg::kShapeArg, shape_text(outer));
    VX_CHECK(n[0] % ggml_blck_size(a->type) == 0, "view", msg::kType, "a", type_text(a->type), "whole blocks per row");
    // The last byte the view touches must lie inside a.
    size_t last = offset + ggml_row_size(a->type, n[0]);
    const size_t* s = nb.begin();
    // Adds the way to the start of the last row, as rows may have gaps. An F32 view [4, 3] with
    // stride 32 at offset 16 ends at 16 + 16 + 2 * 32 = 96 bytes, though it holds just 48 bytes of
    // data.
    for (size_t d = 1; d < ne.size(); ++d) last += static_cast<size_t>(n[d] - 1) * s[d - 1];
    VX_CHECK(last <= ggml_nbytes(a), "view", msg::kViewOutside, shape_text(outer), offset, ggml_nbytes(a), st(a));
    VX_ROOM("view", 1);
    switch (ne.size()) {
        case 1: return ggml_view_1d(ctx_, a, n[0], offset);
        case 2: return ggml_view_2d(ctx_, a, n[0], n[1], s[0], offset);
        case 3: return ggml_view_3d(ctx_, a, n[0], n[1], n[2], s[0], s[1], offset);
        default: return ggml_view_4d(ctx_, a, n[0], n[1], n[2], n[3], s[0], s[1], s[2], offset);
    }
}

// Each argument says where that dimension of a goes, not where the new one comes from: (1, 2, 0,
// 3) turns [A, B, C] into [C, A, B]. Only sizes and strides change, so a reshape afterwards needs
// cont first.
Result<ggml_tensor*> Graph::permute(ggml_tensor* a, int ax0, int ax1, int ax2, int ax3) {
    const int ax[4] = {ax0, ax1, ax2, ax3};
    bool seen[4] = {};
    bool ok = true;
    for (int x : ax) {
        // Once ok is false it stays so, and the range tests come before seen[x] so that a bad axis
        // is not used as an index. In (0, 1, 1, 3) the second 1 is found already seen.
        ok = ok && x >= 0 && x < 4 && !seen[x];
        if (ok) seen[x] = true;
    }
    VX_CHECK(ok, "permute", msg::kPermutation, ax0, ax1, ax2, ax3);
    VX_ROOM("permute", 1);
    return ggml_permute(ctx_, a, ax0, ax1, ax2, ax3);
}

Result<ggml_tensor*> Graph::cont(ggml_tensor* a) {
    VX_CHECK(!ggml_is_quantized(a->type), "cont", msg::kType, "a", type_text(a->type), "an unquantized type");
    VX_ROOM("cont", 1);
    // Transposes that the own copy can take go there, other layouts to ggml; split_heads and
    // merge_heads count on a contiguous result for their reshapes.
    return transpose_fits(a) ? transposed_copy(ctx_, a) : ggml_cont(ctx_, a);
}

Result<ggml_tensor*> Graph::cast(ggml_tensor* a, ggml_type type) {
    // The CPU copies between float types and dequantizes to F32 only.
    const bool ok = (is_float(a->type) && is_float(type)) || (ggml_is_quantized(a->type) && type == GGML_TYPE_F32) ||
                    (a->type == GGML_TYPE_I32 && type == GGML_TYPE_F32) || a->type == type;
    // A quantized target passes only where a already has that type, and I32 converts to F32 alone.
    VX_CHECK(ok, "cast", msg::kType, "a", type_text(a->type), "a conversion the CPU has to " + type_text(type));
    VX_ROOM("cast", 1);
    return ggml_cast(ctx_, a, type);
}

Result<ggml_tensor*> Graph::get_rows(ggml_tensor* a, ggml_tensor* rows) {
    VX_CHECK(rows->type == GGML_TYPE_I32, "get_rows", msg::kType, "an index", type_text(rows->type), "I32");
    // The index has no row-width dimension, so its sizes pair with a's one place further on: a
    // [64, 1000, 2] with rows [5, 2] gives [64, 5, 2].
    VX_CHECK(a->ne[2] == rows->ne[1] && a->ne[3] == rows->ne[2] && rows->ne[3] == 1, "get_rows", msg::kIndexShape,
             st(rows), st(a));
    // The type and shape say nothing about the values, and ggml asserts on an index outside the
    // rows when it computes.
    if (auto ok = indices_below("get_rows", rows, a->ne[1]); !ok) return std::unexpected(ok.error());
    VX_ROOM("get_rows", 1);
    return ggml_get_rows(ctx_, a, rows);
}

Result<ggml_tensor*> Graph::set_rows(ggml_tensor* dst, ggml_tensor* src, ggml_tensor* rows) {
    const char* op = "set_rows";
    // Needed before the index shape check, which divides by sizes of rows.
    VX_CHECK(!empty(rows), op, msg::kEmpty, st(rows));
    VX_CHECK(rows->type == GGML_TYPE_I32 || rows->type == GGML_TYPE_I64, op, msg::kType, "an index", type_text(rows->type), "I32 or I64");
    VX_CHECK(src->type == GGML_TYPE_F32 || src->type == GGML_TYPE_F16, op, msg::kType, "a source", type_text(src->type), "F32 or F16");
    VX_CHECK(dst->ne[0] == src->ne[0] && dst->ne[2] == src->ne[2] && dst->ne[3] == src->ne[3], op, msg::kBroadcast, st(src), st(dst));
    // Row j of src goes to the row of dst that entry j names, so there is one index per source
    // row; one index set may serve several outer slices of src.
    VX_CHECK(src->ne[1] == rows->ne[0] && src->ne[2] % rows->ne[1] == 0 && src->ne[3] % rows->ne[2] == 0 && rows->ne[3] == 1,
             op, msg::kIndexShape, st(rows), st(src));
    VX_CHECK(ggml_is_contiguous_rows(dst) && ggml_is_contiguous_rows(src), op, msg::kNotContiguous, st(dst));
    if (auto ok = indices_below(op, rows, dst->ne[1]); !ok) return std::unexpected(ok.error());
    VX_ROOM(op, 1);
    // ggml returns a view of dst, so running the node writes into dst itself.
    return ggml_set_rows(ctx_, dst, src, rows);
}

Result<ggml_tensor*> Graph::norm(ggml_tensor* a, float eps) {
    VX_CHECK(a->type == GGML_TYPE_F32, "norm", msg::kType, "an", type_text(a->type), "F32");
    VX_CHECK(a->nb[0] == sizeof(float), "norm", msg::kNotContiguous, st(a));
    // Written as >= so that a NaN fails too.
    VX_CHECK(eps >= 0.0f, "norm", msg::kEpsilon, eps);
    VX_ROOM("norm", 1);
    return ggml_norm(ctx_, a, eps);
}

Result<ggml_tensor*> Graph::layer_norm(ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps) {
    // These are tests and not checks because a miss is no error here: the three ops below do the
    // same in more nodes, and their own checks report what is wrong.
    if (a->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) && eps >= 0.0f && norm_affine_fits(a, w, b)) {
        VX_ROOM("layer_norm", 1);
        return norm_affine(ctx_, a, w, b, eps);
    }
    auto n = norm(a, eps);
    if (!n) return n;
    auto s = mul(*n, w);
    if (!s) return s;
    return add(*s, b);
}

Result<ggml_tensor*> Graph::rms_norm(ggml_tensor* a, float eps) {
    VX_CHECK(a->type == GGML_TYPE_F32, "rms_norm", msg::kType, "an", type_text(a->type), "F32");
    VX_CHECK(a->nb[0] == sizeof(float), "rms_norm", msg::kNotContiguous, st(a));
    VX_CHECK(eps >= 0.0f, "rms_norm", msg::kEpsilon, eps);
    VX_ROOM("rms_norm", 1);
    return ggml_rms_norm(ctx_, a, eps);
}

Result<ggml_tensor*> Graph::group_norm(ggml_tensor* a, int groups, float eps) {
    VX_CHECK(a->type == GGML_TYPE_F32, "group_norm", msg::kType, "an", type_text(a->type), "F32");
    // Channels are the third dimension, and each group gets the same number: 320 channels in 32
    // groups make 10 each. The test of groups comes first, as the remainder divides by it.
    VX_CHECK(groups > 0 && a->ne[2] % groups == 0, "group_norm", msg::kGroups, groups, a->ne[2]);
    VX_CHECK(ggml_is_contiguous(a), "group_norm", msg::kNotContiguous, st(a));
    VX_CHECK(eps >= 0.0f, "group_norm", msg::kEpsilon, eps);
    VX_ROOM("group_norm", 1);
    return ggml_group_norm(ctx_, a, groups, eps);
}

Result<ggml_tensor*> Graph::soft_max_ext(ggml_tensor* a, ggml_tensor* mask, float scale, float max_bias) {
    const char* op = "soft_max_ext";
    VX_CHECK(a->type == GGML_TYPE_F32, op, msg::kType, "an", type_text(a->type), "F32");
    VX_CHECK(ggml_is_contiguous(a), op, msg::kNotContiguous, st(a));
    if (mask) {
        // Comes before the shape check, whose remainders divide by the mask's sizes.
        VX_CHECK(!empty(mask), op, msg::kEmpty, st(mask));
        VX_CHECK(mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16, op, msg::kType, "a mask", type_text(mask->type), "F32 or F16");
        VX_CHECK(ggml_is_contiguous(mask), op, msg::kNotContiguous, st(mask));
        // A mask may have more rows than a, so one built for a longest length can serve shorter
        // inputs. It is added after the scale, so its values are not scaled.
        VX_CHECK(mask->ne[0] == a->ne[0] && mask->ne[1] >= a->ne[1] && a->ne[2] % mask->ne[2] == 0 &&
                     a->ne[3] % mask->ne[3] == 0,
                 op, msg::kMaskShape, st(mask), st(a));
    }
    // A positive max_bias is a factor on the mask's values, so it means nothing without one.
    VX_CHECK(max_bias <= 0.0f || mask, op, msg::kMaskShape, "none", st(a));
    VX_ROOM(op, 1);
    return ggml_soft_max_ext(ctx_, a, mask, scale, max_bias);
}

Result<ggml_tensor*> Graph::flash_attn_ext(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                           float scale) {
    const char* op = "flash_attn_ext";
    // empty() is false for null, so a missing mask passes here.
    VX_CHECK(!empty(k) && !empty(mask), op, msg::kEmpty, empty(k) ? st(k) : st(mask));
    VX_CHECK(q->type == GGML_TYPE_F32, op, msg::kType, "a query", type_text(q->type), "F32");
    VX_CHECK(k->type == v->type && (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32), op, msg::kType,
             "a key/value", type_text(k->type) + "/" + type_text(v->type), "F16 or F32, both alike");
    VX_CHECK(k->ne[0] == q->ne[0], op, msg::kMulMatInner, st(k), st(q));
    // Several query heads may share a key/value head: 8 over 2 passes, 8 over 3 does not. Each key
    // needs its own value row.
    VX_CHECK(q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3] && q->ne[3] == v->ne[3] && v->ne[1] == k->ne[1] &&
                 v->ne[2] == k->ne[2],
             op, msg::kBroadcast, st(k), st(q));
    VX_CHECK(q->nb[0] == ggml_type_size(q->type) && k->nb[0] == ggml_type_size(k->type) &&
                 v->nb[0] == ggml_type_size(v->type),
             op, msg::kNotContiguous, st(q));
    if (mask) {
        VX_CHECK(mask->type == GGML_TYPE_F16, op, msg::kType, "a mask", type_text(mask->type), "F16");
        VX_CHECK(ggml_is_contiguous(mask), op, msg::kNotContiguous, st(mask));
        VX_CHECK(mask->ne[0] == k->ne[1] && mask->ne[1] >= q->ne[1] && q->ne[2] % mask->ne[2] == 0 &&
                     q->ne[3] % mask->ne[3] == 0,
                 op, msg::kMaskShape, st(mask), st(q));
    }
    VX_ROOM(op, 1);
    // The mask goes to the fit test alone, since lane_attention has no parameter for it.
    if (lane_attention_fits(q, k, v, mask)) return lane_attention(ctx_, q, k, v, scale);
    // ggml puts the heads second, [D, H, Nq], so this result needs no permute before its heads are
    // joined, unlike that of the attention layer built from products.
    ggml_tensor* out = ggml_flash_attn_ext(ctx_, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return out;
}

// The lane kernel's node does not carry ggml's attention op, so testing the op alone would miss
// it.
bool is_attention(const ggml_tensor* t) { return t->op == GGML_OP_FLASH_ATTN_EXT || is_lane_attention(t); }

Result<ggml_tensor*> Graph::rope_ext(ggml_tensor* a, ggml_tensor* positions, int n_dims, int mode, float freq_base,
                                     float freq_scale) {
    const char* op = "rope_ext";
    VX_CHECK(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16, op, msg::kType, "an", type_text(a->type), "F32 or F16");
    VX_CHECK(mode == 0 || mode == GGML_ROPE_TYPE_NEOX, op, msg::kType, "a mode", std::to_string(mode), "normal or NeoX");
    // The rotation works on pairs of values, hence an even count. It may be less than the row:
    // with 64 values and n_dims 32 the other 32 pass unrotated.
    VX_CHECK(n_dims > 0 && n_dims % 2 == 0 && n_dims <= a->ne[0], op, msg::kRopeDims, n_dims, a->ne[0]);
    // One position for each entry of the third dimension, so a is laid out as [D, H, N] here, with
    // the heads before the tokens.
    VX_CHECK(positions->type == GGML_TYPE_I32 && ggml_is_vector(positions) && positions->ne[0] == a->ne[2], op,
             msg::kPositions, st(positions), st(a));
    VX_ROOM(op, 1);
    // No frequency factors are passed, and an extension factor of 0 with an attention factor of 1
    // leaves YaRN's corrections off.
    return ggml_rope_ext(ctx_, a, positions, nullptr, n_dims, mode, 0, freq_base, freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
}

namespace {
// Output size of a convolution; 0 when the dilated kernel is longer than the padded input.
int64_t conv_out(int64_t in, int64_t k, int s, int p, int d) {
    // The inputs a dilated kernel reaches over: k = 3 and d = 2 span 5. With 10 inputs, padding 1
    // and stride 2 that gives (12 - 5) / 2 + 1 = 4 outputs.
    const int64_t span = int64_t(d) * (k - 1) + 1;
    // Compared before dividing, because integer division rounds toward zero: 4 inputs under a span
    // of 5 at stride 2 would give -1 / 2 + 1 = 1.
    return in + 2 * p < span ? 0 : (in + 2 * p - span) / s + 1;
}
}  // namespace

Result<ggml_tensor*> Graph::conv_1d(ggml_tensor* kernel, ggml_tensor* data, int stride, int pad, int dilation) {
    const char* op = "conv_1d";
    VX_CHECK(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16, op, msg::kType, "a kernel", type_text(kernel->type), "F32 or F16");
    VX_CHECK(data->type == GGML_TYPE_F32, op, msg::kType, "a data", type_text(data->type), "F32");
    VX_CHECK(ggml_is_contiguous(kernel), op, msg::kNotContiguous, st(kernel));
    VX_CHECK(kernel->ne[3] == 1 && data->ne[3] == 1 && kernel->ne[1] == data->ne[1], op, msg::kChannels, st(kernel), st(data));
    VX_CHECK(stride > 0 && dilation > 0 && pad >= 0, op, "{}", msg::kPadding);
    // Must follow the stride check, as conv_out divides by the stride.
    VX_CHECK(conv_out(data->ne[0], kernel->ne[0], stride, pad, dilation) > 0, op, msg::kKernelTooLarge, st(kernel), st(data));
    // ggml builds this from an im2col, a product and reshapes, so one call takes several nodes.
    // The product is ggml's own and does not pass through Graph::mul_mat.
    VX_ROOM(op, 6);
    return ggml_conv_1d(ctx_, kernel, data, stride, pad, dilation);
}

Result<ggml_tensor*> Graph::frame_columns(ggml_tensor* a, int k, int left, int right) {
    const char* op = "frame_columns";
    VX_CHECK(a->type == GGML_TYPE_F32, op, msg::kType, "an", type_text(a->type), "F32");
    VX_CHECK(left >= 0 && right >= 0 && k > 0, op, "{}", msg::kPadding);
    // The padded input must hold at least one frame of k, and the k values of all channels
    // together must still count within an int.
    VX_CHECK(a->ne[3] == 1 && a->ne[0] + left + right >= k && a->ne[1] * int64_t(k) <= INT32_MAX, op,
             msg::kKernelTooLarge, shape_text(Shape{k}), st(a));
    VX_ROOM(op, 2);
    ggml_tensor* x = ggml_is_contiguous(a) ? a : ggml_cont(ctx_, a);
    // Qualified, since the plain name would find this method.
    return vx::tensor::frame_columns(ctx_, x, k, left, right);
}

Result<ggml_tensor*> Graph::conv_2d_direct(ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1,
                                           int d0, int d1) {
    const char* op = "conv_2d_direct";
    VX_CHECK(kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16, op, msg::kType, "a kernel", type_text(kernel->type), "F32 or F16");
    VX_CHECK(data->type == GGML_TYPE_F32, op, msg::kType, "a data", type_text(data->type), "F32");
    VX_CHECK(ggml_is_contiguous(kernel), op, msg::kNotContiguous, st(kernel));
    VX_CHECK(kernel->ne[2] == data->ne[2], op, msg::kChannels, st(kernel), st(data));
    VX_CHECK(s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0 && p0 >= 0 && p1 >= 0, op, "{}", msg::kPadding);
    // Each axis is tested with its own stride, padding and dilation; the 0 parameters belong to
    // the first dimension, the 1 ones to the second.
    VX_CHECK(conv_out(data->ne[0], kernel->ne[0], s0, p0, d0) > 0 && conv_out(data->ne[1], kernel->ne[1], s1, p1, d1) > 0,
             op, msg::kKernelTooLarge, st(kernel), st(data));
    VX_ROOM(op, 1);
    return ggml_conv_2d_direct(ctx_, kernel, data, s0, s1, p0, p1, d0, d1);
}

Result<ggml_tensor*> Graph::pad_ext(ggml_tensor* a, std::initializer_list<int> left_right) {
    int p[8] = {};
    // Pairs of left and right, innermost dimension first, with zeros for those not given: {2, 3}
    // turns [10, 4] into [15, 4]. The copy is capped at 8 so that a longer list cannot overrun p
    // before the check below refuses it.
    std::copy_n(left_right.begin(), std::min<size_t>(8, left_right.size()), p);
    VX_CHECK(left_right.size() <= 8 && std::all_of(p, p + 8, [](int x) { return x >= 0; }), "pad_ext", "{}", msg::kPadding);
    VX_CHECK(a->type == GGML_TYPE_F32, "pad_ext", msg::kType, "an", type_text(a->type), "F32");
    VX_ROOM("pad_ext", 1);
    return ggml_pad_ext(ctx_, a, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

Result<ggml_tensor*> Graph::unary(ggml_tensor* a, ggml_unary_op uop) {
    VX_CHECK(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16, "unary", msg::kType, "an", type_text(a->type), "F32 or F16");
    // Rows may lie apart, but must be packed inside and evenly laid out over the outer dimensions.
    VX_CHECK(ggml_is_contiguous_1(a), "unary", msg::kNotContiguous, st(a));
    VX_ROOM("unary", 1);
    if (uop == GGML_UNARY_OP_GELU_ERF && activation_fits(a)) return gelu_erf(ctx_, a);
    return ggml_unary(ctx_, a, uop);
}

Result<ggml_tensor*> Graph::mish(ggml_tensor* a) {
    VX_CHECK(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16, "mish", msg::kType, "an", type_text(a->type), "F32 or F16");
    VX_CHECK(ggml_is_contiguous_1(a), "mish", msg::kNotContiguous, st(a));
    // Three for ggml's way, x * tanh(softplus(x)), as separate nodes.
    VX_ROOM("mish", 3);
    if (activation_fits(a)) return vx::tensor::mish(ctx_, a);
    return ggml_mul(ctx_, a, ggml_unary(ctx_, ggml_unary(ctx_, a, GGML_UNARY_OP_SOFTPLUS), GGML_UNARY_OP_TANH));
}

namespace {
// Does nothing: the values come from the nodes that later write into the tensor.
void fill_later(ggml_tensor*, int, int, void*) {}
}  // namespace

// An output to be filled through views, as split_mul_mat does. Its contents are undefined until
// then, so whatever reads it must depend on the writers.
Result<ggml_tensor*> Graph::scratch(ggml_type type, std::span<const int64_t> ne) {
    VX_CHECK(!ne.empty() && ne.size() <= 4 && std::all_of(ne.begin(), ne.end(), [](int64_t n) { return n > 0; }),
             "scratch", msg::kShapeArg, shape_text(Shape(ne.rbegin(), ne.rend())));
    VX_ROOM("scratch", 1);
    // Dimensions not given count as 1, so {M, N} becomes [M, N, 1, 1].
    int64_t n[4] = {1, 1, 1, 1};
    std::copy(ne.begin(), ne.end(), n);
    // A custom op without sources makes this a node of the graph, which gets memory like other
    // results, and one task is enough for the empty callback.
    return ggml_custom_4d(ctx_, type, n[0], n[1], n[2], n[3], nullptr, 0, fill_later, 1, nullptr);
}

}  // namespace vx::tensor

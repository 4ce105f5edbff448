// Products of Q8_0, BF16 and F32 weight matrices with F32 activations on AVX2
// CPUs, with weight rows in the vector lanes. ggml's own cast first turns the
// activations into the values ggml's product would use (Q8_0 blocks, BF16
// values; F32 ones are taken as they are), then our kernel multiplies.
// Internal to vx_tensor: the graph's checked product (Graph::mul_mat) picks
// it, and ggml's product stays the path for every other type, shape and CPU.
#pragma once

#include <ggml.h>

namespace vx::tensor {

// Whether the kernel can take a [K, M] × b [K, N]: a 2-D Q8_0, BF16 or F32
// matrix with contiguous rows (K a multiple of 8 for BF16 and F32), b a 2-D
// F32 one with contiguous rows and at least kLaneMinColumns of them (below,
// ggml's row-by-row product is as fast), and a CPU with AVX2, FMA and F16C.
inline constexpr int64_t kLaneMinColumns = 8;
bool lane_product_fits(const ggml_tensor* a, const ggml_tensor* b);

// Whether the graph's product goes to the kernel: where it fits, except BF16
// on CPUs with AVX512-BF16, whose native BF16 dot products in ggml's variant
// for them run about twice as fast as the kernel's widened F32 lanes.
// On an AVX2 Zen core the F32 form runs 1.1 to 3 times ggml's tiled product
// at depths of 256 to 3072, most at the small ones, where ggml's tiles spend
// much of their time summing across lanes; on an AVX-512 Xeon even the AVX2
// form was a little faster than ggml's 512-bit tiles in the speech flow's
// products, and the 512-bit form is used there.
bool lane_product_chosen(const ggml_tensor* a, const ggml_tensor* b);

// The F32 column pass: two 256-bit vectors for the sixteen rows of a group,
// or two groups at once with one 512-bit vector each. The same sums in the
// same order, so the same results; the best one the CPU has is used.
enum class LaneF32Set { avx2, avx512 };
bool lane_f32_set_runs(LaneF32Set set);
LaneF32Set lane_f32_best_set();

// The instruction sets of the Q8_0 kernel: AVX2 alone, or with one of the
// VNNI forms that sum four byte products into a lane in one instruction (the
// same integer sums, so the same results). The best one the CPU has is used.
enum class LaneQ8Set { avx2, avx_vnni, avx512_vnni };
bool lane_q8_set_runs(LaneQ8Set set);
LaneQ8Set lane_q8_best_set();

// The nodes lane_product adds to `ctx`, the result included (as many as a
// split block's product and copy).
inline constexpr size_t kLaneProductNodes = 2;

// What the kernel does to the columns it has summed while they are still in
// the cache: adds `bias` (F32, M contiguous values) to every column, then,
// with `gelu`, GELU in its exact form, then adds the same column of `add`
// (an F32 [M, N] with contiguous columns); the values of the adds and of the
// activations' own op after the product, without their passes over the result.
struct LaneTail {
    ggml_tensor* bias = nullptr;
    bool gelu = false;
    ggml_tensor* add = nullptr;
};
// Whether bias can be a tail's bias for a [K, M] (null can), and add its
// residual for a [K, M] times b [K, N] (null can).
bool lane_tail_bias_fits(const ggml_tensor* a, const ggml_tensor* bias);
bool lane_tail_add_fits(const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* add);

// The F32 [M, N] product, in a new tensor or written into `into` (an F32
// [M, N] tensor or view with contiguous columns; the result is a view of it),
// with its tail. Call only where lane_product_fits holds (and with sets the
// CPU runs and a bias that fits).
ggml_tensor* lane_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* into = nullptr,
                          LaneQ8Set set = lane_q8_best_set(), LaneF32Set f32 = lane_f32_best_set(),
                          const LaneTail& tail = {});

}  // namespace vx::tensor

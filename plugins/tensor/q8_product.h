// The product of a Q8_0 weight matrix with F32 activations on AVX2 CPUs, as
// two nodes: ggml's own cast quantizes the activations (the values ggml's
// product would use), then our kernel multiplies, eight weight rows at a time
// with the rows in the vector lanes. Internal to vx_tensor; the graph's
// checked product (Graph::mul_mat) picks it, ggml's product stays the path for
// every other type, shape and CPU.
#pragma once

#include <ggml.h>

namespace vx::tensor {

// Whether a [K, M] × b [K, N] goes to the kernel: a 2-D Q8_0 matrix with
// contiguous blocks, b a 2-D F32 one with contiguous rows and at least
// kQ8MinColumns of them (below, ggml's row-by-row product is as fast), and
// a CPU with AVX2, FMA and F16C.
inline constexpr int64_t kQ8MinColumns = 8;
bool q8_product_fits(const ggml_tensor* a, const ggml_tensor* b);

// The F32 [M, N] product; two new tensors in `ctx`. Call only where
// q8_product_fits holds.
ggml_tensor* q8_product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

}  // namespace vx::tensor

// Activations eight values at a time on AVX2 CPUs, where ggml's CPU kernels
// call the C library one value at a time, the largest element-wise costs of
// the speech flow solve. GELU in its exact form, x/2 · (1 + erf(x/√2)): erf
// is Abramowitz and Stegun's 7.1.26 (absolute error below 1.5e-7, as ggml's
// form in float rounds 1 + erf to about 6e-8). Mish, x · tanh(softplus(x)),
// in one pass instead of ggml's three: with n = e^x (e^x + 2), tanh(log(1 +
// e^x)) is n / (n + 2). exp is Cephes' polynomial in both. Internal to
// vx_tensor: the graph's checked ops (Graph::unary, Graph::mish) pick them
// for F32, and ggml's ops stay the path for other types, layouts and CPUs.
#pragma once

#include <ggml.h>

namespace vx::tensor {

// Whether the kernels can take a: contiguous F32, on a CPU with AVX2 and FMA.
bool activation_fits(const ggml_tensor* a);

// The ops over a, each a new tensor of its shape. Call only where activation_fits holds.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* a);
ggml_tensor* mish(ggml_context* ctx, ggml_tensor* a);

// Layer norm over axis 0 with its scale and shift, (a - mean) / √(var + eps)
// · w + b, in one pass over each row where ggml takes three ops over the
// whole tensor: where activation_fits(a) holds and w and b are contiguous
// F32 vectors of a's row length.
bool norm_affine_fits(const ggml_tensor* a, const ggml_tensor* w, const ggml_tensor* b);
ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps);

// The columns of Graph::frame_columns from a contiguous F32 a [T, C, B] (the
// caller has checked the sizes), in one pass where ggml pads, then gathers.
ggml_tensor* frame_columns(ggml_context* ctx, ggml_tensor* a, int k, int left, int right);

// Whether a is an F32 view of a contiguous tensor with its two inner axes
// swapped (Graph::cont of permute(x, 1, 0, 2, 3)); its contiguous copy in
// tiles, where ggml's copies it one value at a time.
bool transpose_fits(const ggml_tensor* a);
ggml_tensor* transposed_copy(ggml_context* ctx, ggml_tensor* a);

}  // namespace vx::tensor

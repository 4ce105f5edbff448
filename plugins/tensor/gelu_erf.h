// GELU in its exact form, x/2 · (1 + erf(x/√2)), eight values at a time on
// AVX2 CPUs: ggml's CPU kernel calls the C library's erff one value at a
// time, the largest element-wise cost of the speech flow solve. erf is
// Abramowitz and Stegun's 7.1.26 (absolute error below 1.5e-7, as ggml's
// form in float rounds 1 + erf to about 6e-8), its exp Cephes' polynomial.
// Internal to vx_tensor: the graph's checked unary op (Graph::unary) picks it
// for F32, and ggml's op stays the path for other types, layouts and CPUs.
#pragma once

#include <ggml.h>

namespace vx::tensor {

// Whether the kernel can take a: contiguous F32, on a CPU with AVX2 and FMA.
bool gelu_erf_fits(const ggml_tensor* a);

// The op over a, a new tensor of its shape. Call only where gelu_erf_fits holds.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* a);

}  // namespace vx::tensor

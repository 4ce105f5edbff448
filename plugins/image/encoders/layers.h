// Pieces the encoders share over the engines' layers (vx/tensor/layers.h):
// affine weights, the pre-norm transformer layer and its run to host tokens.
#pragma once

#include <string>

#include "vx/image_encoders/prenorm.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/layers.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

namespace vx::plugins::image::encoders::detail {

using tensor::Graph;
using tensor::Result;

// A linear layer [out, in] with bias (in 0: a norm's weight and bias [out]).
Result<Affine> load_affine(const tensor::WeightStore& s, int64_t in, int64_t out);
Result<PreNormLayer> load_prenorm(const tensor::WeightStore& s, int64_t width, int64_t ff);
Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, const Affine& ln, float eps);
// One layer over x [width, N]; mask as tensor::attention()'s extra (may be null).
Result<ggml_tensor*> prenorm_layer(Graph& g, const PreNormLayer& b, ggml_tensor* x, int64_t heads, float eps,
                                   ggml_tensor* mask, ggml_unary_op activation);

// Computes `out` [width, N] of the graph and returns it as [1, N, width].
Result<flux::HostTensor> run_tokens(Graph& g, tensor::Runner& runner, ggml_tensor* out, std::stop_token stop);

}  // namespace vx::plugins::image::encoders::detail

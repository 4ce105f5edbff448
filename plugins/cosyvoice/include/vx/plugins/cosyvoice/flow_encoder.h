// The flow model's encoder: embedded speech tokens (one row per token) to
// twice as many frames of the same width. An embedding layer with absolute
// sinusoidal positions, a look-ahead convolution pair, blocks of attention
// with a learned position term, up-sampling by frame repetition and a causal
// convolution, a second embedding layer, more blocks and a final norm.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vx/plugins/cosyvoice/flow_estimator.h"

namespace vx::plugins::cosyvoice {

// The geometry; the defaults are the real model's.
struct EncoderGeometry {
    int64_t width = 512;
    int64_t heads = 8;
    int64_t head_dim = 64;
    int64_t ff = 2048;
    int64_t blocks = 6;     // "encoders"
    int64_t up_blocks = 4;  // "up_encoders"
};

struct EncoderBlockWeights {
    LinearWeights linear_q, linear_k, linear_v, linear_out;
    ggml_tensor* linear_pos_weight = nullptr;  // no bias
    ggml_tensor* pos_bias_u = nullptr;          // [heads, head_dim]
    ggml_tensor* pos_bias_v = nullptr;
    LinearWeights w_1, w_2;  // feed_forward
    NormWeights norm_mha, norm_ff;
};
struct EmbedLayerWeights {
    LinearWeights linear;  // "out.0"
    NormWeights norm;      // "out.1"
};

struct FlowEncoder {
    EncoderGeometry geometry;
    std::vector<EncoderBlockWeights> encoders, up_encoders;
    EmbedLayerWeights embed, up_embed;
    ConvWeights lookahead_conv1, lookahead_conv2;  // "pre_lookahead_layer.conv1/2"
    ConvWeights up_conv;                           // "up_layer.conv"
    NormWeights after_norm;
    std::shared_ptr<const void> owner;  // the mapped file
};

// Every tensor in load order from a store scoped to the encoder; the first
// lookup failure is returned.
Result<FlowEncoder> load_flow_encoder(const tensor::WeightStore& store, const EncoderGeometry& geometry = {});
// The names (under the encoder) and shapes the loader reads, in its order.
std::vector<std::pair<std::string, Shape>> flow_encoder_tensors(const EncoderGeometry& geometry = {});

// Builds the pass over x [width, T] (ggml order, T >= 1): [width, 2T].
Result<ggml_tensor*> flow_encoder_graph(tensor::Graph& g, const FlowEncoder& encoder, ggml_tensor* x);
// The pass on the host: x [1, T, width] to [1, 2T, width]; no tokens is an error.
Result<HostTensor> flow_encoder_forward(const FlowEncoder& encoder, tensor::Runner& runner, const HostTensor& x,
                                        std::stop_token stop = {});

// Rows 0 .. T-1 of the absolute position table, `width` columns: column 2i
// sin(p / 10^4^(2i / width)), column 2i + 1 its cosine, computed in F64.
std::vector<float> position_table(int64_t rows, int64_t width);

}  // namespace vx::plugins::cosyvoice

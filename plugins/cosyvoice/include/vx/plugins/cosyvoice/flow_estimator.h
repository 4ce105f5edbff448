// The flow model's estimator: a one-dimensional U-net over mel frames (a
// down stage, the middle stages and an up stage, each a residual convolution
// block and four transformer blocks, then a final block and a 1 x 1 projection
// back to the mel channels), modulated by a sinusoidal time embedding. Its
// weights are one swappable set: the base set from the flow model's file, or a
// trained voice's set staged whole and swapped in only when every tensor fits.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vx/plugins/cosyvoice/qwen2.h"

namespace vx::plugins::cosyvoice {

inline constexpr std::string_view kFlowTarget = "vexlume::plugins::cosyvoice::flow";

// The geometry; the defaults are the real model's. The input has four streams
// of `mel` channels (x, mu, speaker, cond), which is also the width of the time
// embedding; the feed-forward is 4 x hidden wide and the skip join 2 x hidden.
struct EstimatorGeometry {
    int64_t mel = 80;
    int64_t hidden = 256;
    int64_t heads = 8;
    int64_t head_dim = 64;
    int64_t mid_blocks = 12;
    int64_t time_dim = 1024;
};
inline constexpr size_t kTransformersPerStage = 4;

struct LinearWeights {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;  // null for the attention projections
};
struct ConvWeights {
    ggml_tensor* weight = nullptr;  // [out, in, kernel]
    ggml_tensor* bias = nullptr;
};
struct NormWeights {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
};
struct ConvBlockWeights {  // "block.0" (causal kernel 3), "block.2" (layer norm)
    ConvWeights conv;
    NormWeights norm;
};
struct ResidualBlockWeights {
    ConvBlockWeights block1, block2;
    LinearWeights time_proj;                // "mlp.1"
    ggml_tensor* res_conv_weight = nullptr;  // [out, in, 1], no bias
};
struct TransformerBlockWeights {
    NormWeights norm1;
    LinearWeights to_q, to_k, to_v, to_out;  // "attn1.to_q" .. "attn1.to_out.0"
    NormWeights norm3;
    LinearWeights ff_in, ff_out;             // "ff.net.0.proj", "ff.net.2"
};
using TransformerStage = std::array<TransformerBlockWeights, kTransformersPerStage>;
struct MidBlockWeights {
    ResidualBlockWeights residual;
    TransformerStage transformers;
};

struct EstimatorWeights {
    ResidualBlockWeights down_residual;
    TransformerStage down_transformers;
    ConvWeights down_conv;
    std::vector<MidBlockWeights> mid_blocks;
    ResidualBlockWeights up_residual;
    TransformerStage up_transformers;
    ConvWeights up_conv;
    ConvBlockWeights final_block;
    ConvWeights final_proj;
    LinearWeights time_linear_1, time_linear_2;
    std::shared_ptr<const void> owner;  // the mapped file or the staged buffer
};

struct FlowEstimator {
    EstimatorGeometry geometry;
    std::shared_ptr<const EstimatorWeights> base;     // from the flow model's file
    std::shared_ptr<const EstimatorWeights> weights;  // what a forward pass reads
};

// Every tensor in load order (down stage first, the time MLP last) from a
// store scoped to the estimator; the first lookup failure is returned.
Result<FlowEstimator> load_flow_estimator(const tensor::WeightStore& store, const EstimatorGeometry& geometry = {});

// The estimator's pass over B rows that share T, the mask and t, kept built:
// a later pass of the same T and batch on the same runner and weight set
// only sets the inputs of the graph it built and computes it again (the
// steps of a solve), while the runner still holds it; else it is built anew.
class EstimatorGraph {
public:
    explicit EstimatorGraph(const FlowEstimator& estimator);
    ~EstimatorGraph();
    EstimatorGraph(const EstimatorGraph&) = delete;
    EstimatorGraph& operator=(const EstimatorGraph&) = delete;

    // The velocity for x [B, mel, T] given mask [1, 1, T] (only multiplied
    // in), mu and cond [B, mel, T], t [1] and spks [B, mel]: [B, mel, T].
    // Shapes are checked before a graph is built.
    Result<HostTensor> forward(tensor::Runner& runner, const HostTensor& x, const HostTensor& mask,
                               const HostTensor& mu, const HostTensor& t, const HostTensor& spks,
                               const HostTensor& cond, std::stop_token stop = {});

    struct Built;  // the graph and what it was built for

private:
    const FlowEstimator& estimator_;
    std::unique_ptr<Built> built_;
};

// One pass of EstimatorGraph, built for this call.
Result<HostTensor> estimator_forward(const FlowEstimator& estimator, tensor::Runner& runner, const HostTensor& x,
                                     const HostTensor& mask, const HostTensor& mu, const HostTensor& t,
                                     const HostTensor& spks, const HostTensor& cond, std::stop_token stop = {});

// The estimator's variables as a trained voice's file names them (under
// "decoder.estimator."), in that file's order, with their shapes and the
// tensors of the current set.
struct NamedVar {
    std::string name;
    Shape shape;
    ggml_tensor* value = nullptr;
};
std::vector<NamedVar> estimator_named_vars(const FlowEstimator& estimator);

// Stages every named variable from a voice's safetensors file (F32 of the
// variable's shape, each required) and swaps the set in only when all fit; on
// any failure the estimator keeps the set it had.
Result<void> load_estimator_weights(FlowEstimator& estimator, const std::filesystem::path& path);
// Back to the set of the flow model's file.
void restore_base_estimator_weights(FlowEstimator& estimator);

// x [T, C, B] (ggml order: frames innermost) padded with `left` and `right`
// zero frames, each row convolved with weight [out, C, K] (outer first), plus
// the bias per output channel when given: [T + left + right - K + 1, out, B],
// or with frames_out the same values in frame layout [out, T', B] (channels
// innermost, as a norm over the channels reads them).
Result<ggml_tensor*> conv1d_padded(tensor::Graph& g, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                                   int left, int right, bool frames_out = false);

// Consecutive little-endian F32 values; 1 to 3 trailing bytes are ignored.
std::vector<float> decode_f32_le(std::span<const std::byte> bytes);

// sin(1000 t f_i) then cos(1000 t f_i), f_i = exp(-ln(10^4) / (dim/2 - 1) * i).
std::vector<float> timestep_embedding(float t, size_t dim);

}  // namespace vx::plugins::cosyvoice

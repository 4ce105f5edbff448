// The flow model: speech tokens to an 80-bin mel spectrogram. The token
// embedding, the encoder and its projection (mu), the speaker projection,
// and the Euler solver with classifier-free guidance over the estimator.
// All four pieces load from one "flow.safetensors".
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "vx/plugins/cosyvoice/flow_encoder.h"
#include "vx/plugins/cosyvoice/flow_estimator.h"

namespace vx::plugins::cosyvoice {

// The geometry; the defaults are the real model's. The token rows are as
// wide as the encoder, and mu has the estimator's mel channels.
struct FlowModelGeometry {
    EncoderGeometry encoder;
    EstimatorGeometry estimator;
    int64_t vocabulary = 6561;  // speech token ids 0 .. 6560
    int64_t speaker = 192;      // width of a speaker embedding
};

struct FlowModel {
    FlowModelGeometry geometry;
    std::shared_ptr<tensor::WeightFile> file;
    FlowEncoder encoder;
    FlowEstimator estimator;
    ggml_tensor* input_embedding = nullptr;  // [vocabulary, width]
    LinearWeights spk_embed_affine_layer;    // speaker -> mel
    LinearWeights encoder_proj;              // width -> mel
};

inline constexpr double kGuidanceConditioned = 1.7;
inline constexpr double kGuidanceUnconditioned = 0.7;

Result<FlowModel> load_flow_model(const std::filesystem::path& path, const FlowModelGeometry& geometry = {});

// Rows of the ids: [1, n, width]. Ids past the vocabulary and an empty list
// are refused before any graph is built.
Result<HostTensor> embed_flow_tokens(const FlowModel& model, tensor::Runner& runner, std::span<const uint32_t> ids,
                                     std::stop_token stop = {});
// Token rows [1, T, width] to mu [1, mel, 2T].
Result<HostTensor> flow_encode(const FlowModel& model, tensor::Runner& runner, const HostTensor& token_embeddings,
                               std::stop_token stop = {});
// A speaker embedding [1, speaker], scaled to unit length (left as it is when
// all zero), through the speaker projection: [1, mel].
Result<HostTensor> project_speaker(const FlowModel& model, tensor::Runner& runner, const HostTensor& embedding,
                                   std::stop_token stop = {});

// t_j = 1 - cos(j / steps * pi / 2) for j = 0 .. steps, in F64.
std::vector<double> flow_times(int steps);

// Where the solver's starting noise comes from: n standard-normal values.
using NoiseSource = std::function<std::vector<float>(size_t n)>;

// From noise shaped like mu to the mel [1, mel, T] in `steps` Euler steps,
// each one estimator pass over two rows (conditioned, and with zero mu,
// speaker and cond) joined as 1.7 v_c - 0.7 v_u. A stop request ends the
// solve between steps.
Result<HostTensor> solve_flow_euler(const FlowModel& model, tensor::Runner& runner, const HostTensor& mu,
                                    const HostTensor& speaker, const HostTensor& cond, int steps,
                                    const NoiseSource& noise, std::stop_token stop = {});

}  // namespace vx::plugins::cosyvoice

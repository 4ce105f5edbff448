// The FLUX transformer as one ggml graph per model call, over a dense
// (safetensors) or a GGUF weight source alike: with adapters it is the
// engine's LoRA model, without them the plain dense or quantized model.
// Every tensor is checked against the FluxConfig at load, and every input
// before the first block, so a mis-shaped file or call gives a text instead
// of stopping the process. Attention runs through flash_attn_ext (no L × L
// matrix is stored); the rotary tables are made on the host once per call.
// The identity hook adds its own nodes to the same graph at twenty points.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "vx/image_flux/common.h"
#include "vx/image_flux/lora_linear.h"
#include "vx/tensor/runner.h"

namespace vx::plugins::image::flux {

// Hook point k (0 … 19): the identity embedding and the image tokens
// [hidden, N_img, B] (ggml order) give tokens of the same shape, or an error
// that ends the call while its graph is still being built.
using IdentityHook =
    std::function<tensor::Result<ggml_tensor*>(tensor::Graph& g, size_t k, ggml_tensor* identity, ggml_tensor* img)>;

struct Identity {
    HostTensor embedding;  // [1, 32, 2048]
    float weight = 0.0f;
    IdentityHook hook;
};

// One model call's inputs, outer axis first: img [B, N_img, in_channels],
// img_ids [B, N_img, 3], txt [B, N_txt, context_in_dim], txt_ids [B, N_txt, 3],
// y [B, vec_in_dim]; timesteps and guidance (empty: none) of B or 1 entries.
struct ModelInputs {
    const HostTensor& img;
    const HostTensor& img_ids;
    const HostTensor& txt;
    const HostTensor& txt_ids;
    std::span<const float> timesteps;
    const HostTensor& y;
    std::span<const float> guidance = {};
    const Identity* identity = nullptr;
};

// The hook points: after double blocks 0, 2, …, 18 and single blocks 0, 4, …, 36.
inline constexpr size_t kDoubleHookEvery = 2;
inline constexpr size_t kSingleHookEvery = 4;

class FluxModel {
public:
    // Reads every tensor in the order the checkpoint's module tree is built
    // and fails on the first missing or mis-shaped one with the store's text.
    // With `adapters` every linear layer gets a LoRA adapter drawn from it.
    static tensor::Result<FluxModel> load(const FluxConfig& config, const tensor::WeightStore& store,
                                          tensor::Generator* adapters = nullptr);

    // Adds the call to `g`: the prediction [in_channels, N_img, B] (ggml order).
    tensor::Result<ggml_tensor*> build(tensor::Graph& g, const ModelInputs& in) const;
    // Builds, computes on `runner` and reads back [B, N_img, in_channels].
    tensor::Result<HostTensor> forward(tensor::Runner& runner, const ModelInputs& in, std::stop_token stop = {}) const;

    const FluxConfig& config() const { return config_; }

    // The blocks, public for the benchmark that runs them one at a time.
    struct Modulation {
        LoraLinear lin;
        size_t parts = 0;
    };
    struct Attention {
        LoraLinear qkv, proj;
        ggml_tensor* query_norm = nullptr;
        ggml_tensor* key_norm = nullptr;
    };
    struct Stream {
        Modulation mod;
        Attention attn;
        LoraLinear mlp0, mlp2;
    };
    struct DoubleBlock {
        Stream img, txt;
    };
    struct SingleBlock {
        LoraLinear linear1, linear2;
        ggml_tensor* query_norm = nullptr;
        ggml_tensor* key_norm = nullptr;
        Modulation modulation;
    };
    // The blocks point into the weight file, which the caller keeps open.
    static tensor::Result<DoubleBlock> load_double(const FluxConfig& c, const tensor::WeightStore& s,
                                                   tensor::Generator* adapters);
    static tensor::Result<SingleBlock> load_single(const FluxConfig& c, const tensor::WeightStore& s,
                                                   tensor::Generator* adapters);
    struct Rotary {
        ggml_tensor* cos = nullptr;  // [head, 1, L, B]
        ggml_tensor* sin = nullptr;
        // Whole-number ids shared by the batch rotate each axis's dims by
        // ggml's rope over that axis's positions (I32 [L]) instead of the
        // tables, which are then left out; an axis of all zeros is skipped.
        struct Axis {
            ggml_tensor* positions = nullptr;
            int first = 0, dims = 0;
        };
        std::vector<Axis> axes;
        bool by_axes = false;
        float theta = 0;
    };
    // img [hidden, N_img, B], txt [hidden, N_txt, B], vec [hidden, B]; the
    // rotary tables come from rotary_tables() over txt then img ids.
    tensor::Result<std::pair<ggml_tensor*, ggml_tensor*>> double_block(tensor::Graph& g, const DoubleBlock& b,
                                                                      ggml_tensor* img, ggml_tensor* txt,
                                                                      ggml_tensor* vec, const Rotary& pe) const;
    tensor::Result<ggml_tensor*> single_block(tensor::Graph& g, const SingleBlock& b, ggml_tensor* x, ggml_tensor* vec,
                                              const Rotary& pe) const;
    // ids [B, L, 3] (outer first) into the graph's two tables.
    static tensor::Result<Rotary> rotary_tables(tensor::Graph& g, const FluxConfig& c, const HostTensor& ids);

    // A model without weights, whose block calls serve blocks loaded alone.
    explicit FluxModel(const FluxConfig& config) : config_(config) {}

private:
    struct MlpEmbedder {
        LoraLinear in_layer, out_layer;
    };
    static tensor::Result<MlpEmbedder> load_embedder(const tensor::WeightStore& s, size_t in, size_t hidden,
                                                     tensor::Generator* adapters);
    tensor::Result<ggml_tensor*> embed(tensor::Graph& g, const MlpEmbedder& e, ggml_tensor* x) const;

    FluxConfig config_;
    std::shared_ptr<tensor::WeightFile> file_;  // keeps the mapped tensors alive
    LoraLinear img_in_, txt_in_;
    std::vector<DoubleBlock> double_blocks_;
    std::vector<SingleBlock> single_blocks_;
    MlpEmbedder time_in_, vector_in_;
    std::optional<MlpEmbedder> guidance_in_;
    LoraLinear final_linear_, final_ada_;
};

// The sinusoidal embedding of t × 1000 (cos first), `width` values per
// entry, computed in F32: [B][width] in C order.
tensor::Result<std::vector<float>> timestep_embedding(std::span<const float> t, size_t width);

}  // namespace vx::plugins::image::flux

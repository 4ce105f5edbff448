// The speech engine's language model: a Qwen2 decoder (grouped key/value
// attention, NeoX rotary positions, SiLU-gated MLP, RMS norms) on the tensor
// layer, over input rows the caller has already embedded, with a key/value
// cache of fixed capacity written in place. No embedding table and no head:
// the caller supplies rows and applies its own head to the hidden states.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vx/tensor/graph.h"
#include "vx/tensor/runner.h"
#include "vx/tensor/weights.h"

struct ggml_backend_buffer;

namespace vx::plugins::cosyvoice {

using tensor::HostTensor;
using tensor::Result;
using tensor::Shape;

inline constexpr std::string_view kQwen2Target = "vexlume::plugins::cosyvoice::qwen2";

// The geometry; the defaults are the real model's.
struct Qwen2Config {
    uint64_t hidden_size = 896;
    uint64_t intermediate_size = 4864;
    uint64_t num_hidden_layers = 24;
    uint64_t num_attention_heads = 14;
    uint64_t num_key_value_heads = 2;
    uint64_t max_position_embeddings = 32768;
    double rms_norm_eps = 1e-6;
    double rope_theta = 1e6;
    uint64_t head_dim = 64;
};

// One decoder layer's weights, every one an owned F32 copy: F16 and BF16
// matrices are widened on load (a half-precision weight in a product would
// round the activations to half precision too), which the 0.5B model affords
// (1.4 GB), F32 ones copied, and the file's pages of each matrix are given
// back at once. The names are the checkpoint's.
struct Qwen2Layer {
    ggml_tensor* q_proj_weight = nullptr;
    ggml_tensor* q_proj_bias = nullptr;
    ggml_tensor* k_proj_weight = nullptr;
    ggml_tensor* k_proj_bias = nullptr;
    ggml_tensor* v_proj_weight = nullptr;
    ggml_tensor* v_proj_bias = nullptr;
    ggml_tensor* o_proj_weight = nullptr;
    ggml_tensor* gate_proj_weight = nullptr;
    ggml_tensor* up_proj_weight = nullptr;
    ggml_tensor* down_proj_weight = nullptr;
    ggml_tensor* input_layernorm_weight = nullptr;
    ggml_tensor* post_attention_layernorm_weight = nullptr;
};

struct Qwen2Model {
    Qwen2Config config;
    std::shared_ptr<tensor::WeightFile> file;  // keeps the mapping alive
    std::vector<Qwen2Layer> layers;
    ggml_tensor* norm_weight = nullptr;
};

// Reads the 12 tensors of every layer in order, then "norm.weight", from a
// store scoped to "model"; the first lookup failure is returned unchanged.
Result<Qwen2Model> build_qwen2(const Qwen2Config& config, const tensor::WeightStore& store);
// Opens "llm.safetensors" (or any file of that layout) and builds the model.
Result<Qwen2Model> load_qwen2(const std::filesystem::path& path, const Qwen2Config& config = {});

// Keys and values of one generation: per layer a key tensor of [kv_heads,
// capacity, head_dim] and a value tensor of [kv_heads, head_dim, capacity]
// (outer first, values transposed for the product with the scores),
// zero-filled, in one buffer. It also keeps the last one-row step's graph,
// which later steps compute again with new inputs while it fits them.
class KvCache {
public:
    static Result<KvCache> create(uint64_t layers, uint64_t kv_heads, uint64_t capacity, uint64_t head_dim = 64);
    KvCache(KvCache&&) noexcept;
    KvCache& operator=(KvCache&&) noexcept;
    ~KvCache();

    ggml_tensor* keys(size_t layer) const { return tensors_[2 * layer]; }
    ggml_tensor* values(size_t layer) const { return tensors_[2 * layer + 1]; }
    uint64_t capacity() const { return capacity_; }
    uint64_t length = 0;  // positions written so far

    struct Step;  // qwen2.cpp's kept step graph
    Step* step() const { return step_.get(); }
    void keep_step(std::unique_ptr<Step> step);

private:
    KvCache() = default;
    std::unique_ptr<Step> step_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer* buffer_ = nullptr;
    std::vector<ggml_tensor*> tensors_;
    uint64_t capacity_ = 0;
};

// A dense layer over the last row, run in the step's graph: weight
// [out, hidden] and bias [out], both F32.
struct Qwen2Head {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
};

// One step over `input` [1, L, hidden]. An empty slot gets a new cache of
// `capacity` positions and all L rows run under the causal mask (L rows out);
// with a cache only the last row runs (one row out). Rank, width, capacity
// (offset + n <= capacity) and positions (offset + n <= max positions) are
// checked before any graph is built, so a refused call writes nothing.
// With a head, the step returns the head's [1, 1, out] over its last row.
Result<HostTensor> qwen2_forward(const Qwen2Model& model, tensor::Runner& runner, const HostTensor& input,
                                 std::optional<KvCache>& cache, uint64_t capacity, std::stop_token stop = {},
                                 const Qwen2Head* head = nullptr);

// Softmax over the innermost axis (ggml's axis 0), the maximum subtracted first.
Result<ggml_tensor*> softmax_last_axis(tensor::Graph& g, ggml_tensor* x);

}  // namespace vx::plugins::cosyvoice

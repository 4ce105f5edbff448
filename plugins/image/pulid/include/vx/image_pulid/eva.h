// The EVA02-CLIP-L vision tower of the identity chain: its weights read from
// the "visual." half of a PyTorch checkpoint (converted to F32 once, every
// shape checked at load), the face crop's input preparation, and the forward
// that gives the projected class embedding and five intermediate token maps.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "vx/image_codecs/codecs.h"
#include "vx/image_flux/common.h"
#include "vx/tensor/runner.h"

struct ggml_backend_buffer;
struct ggml_context;

namespace vx::plugins::image::pulid {

using flux::HostTensor;
using tensor::Result;

// Tensors in memory of their own, for weights converted at load.
class TensorArena {
public:
    TensorArena() = default;
    ~TensorArena();
    TensorArena(const TensorArena&) = delete;
    TensorArena& operator=(const TensorArena&) = delete;
    // A new tensor of `type` (F32 or BF16) and `shape` (outer axis first,
    // rank 1 to 4) holding `values`.
    Result<ggml_tensor*> make(const std::string& name, ggml_type type, const tensor::Shape& shape,
                              std::span<const float> values);

private:
    size_t used_ = 0;  // tensors in the last context
    std::vector<ggml_context*> metas_;
    std::vector<ggml_backend_buffer*> buffers_;
};

// The real tower's geometry; tests use smaller ones.
struct EvaConfig {
    size_t width = 1024;
    size_t heads = 16;
    size_t blocks = 24;
    size_t image = 336;
    size_t patch = 14;
    size_t embed = 768;
    float eps = 1e-6f;
    size_t grid() const { return patch ? image / patch : 0; }
    size_t tokens() const { return grid() * grid() + 1; }
};

// The "visual." tensors of a checkpoint in F32, by their full key.
class EvaWeights {
public:
    Result<ggml_tensor*> get(const std::string& key) const;  // "missing weight: {}"
    // Also checks the shape: the weight store's mismatch text.
    Result<ggml_tensor*> get(const std::string& key, const tensor::Shape& expected) const;
    size_t size() const { return map_.size(); }
    // A tensor of `shape` (outer axis first) holding `values` in F32.
    Result<void> add(const std::string& key, const tensor::Shape& shape, std::span<const float> values);

private:
    std::shared_ptr<TensorArena> arena_ = std::make_shared<TensorArena>();
    std::map<std::string, ggml_tensor*, std::less<>> map_;
    friend class EvaVisionTower;
};

// "pickle read: {}", "to f32 {}: {}", "to device {}: {}".
Result<EvaWeights> read_eva_weights(const std::filesystem::path& path);

inline constexpr float CLIP_MEAN[3] = {0.48145467f, 0.4578275f, 0.40821072f};
inline constexpr float CLIP_STD[3] = {0.26862955f, 0.2613026f, 0.2757771f};

// The crop resized to side × side (triangle filter) and normalised with the
// CLIP mean and deviation per channel: [1, 3, side, side]; "eva input: {}".
Result<HostTensor> eva_input_tensor(const image_codecs::Rgb& crop, size_t side = 336);

struct EvaOutput {
    HostTensor embedding;             // [1, embed]
    std::vector<HostTensor> hidden;   // five of [1, tokens, width]: the inputs of blocks 4, 8, 12, 16, 20
};

class EvaVisionTower {
public:
    // read_eva_weights, then build.
    static Result<EvaVisionTower> load(const std::filesystem::path& checkpoint, const EvaConfig& config = {});
    // The tower from weights already in memory (every shape checked).
    static Result<EvaVisionTower> build(const EvaWeights& weights, const EvaConfig& config = {});
    Result<EvaOutput> forward(tensor::Runner& runner, const HostTensor& input, std::stop_token stop = {}) const;
    const EvaConfig& config() const { return config_; }

    struct EvaBlock {
        ggml_tensor *norm1_w, *norm1_b, *q, *k, *v, *q_bias, *v_bias, *inner_w, *inner_b, *proj_w, *proj_b;
        ggml_tensor *norm2_w, *norm2_b, *w1, *w1_b, *w2, *w2_b, *ffn_w, *ffn_b, *w3, *w3_b, *cos, *sin;
    };

private:
    EvaConfig config_;
    std::shared_ptr<TensorArena> arena_;
    ggml_tensor *patch_w_ = nullptr, *patch_b_ = nullptr, *cls_ = nullptr, *pos_ = nullptr;
    std::vector<EvaBlock> blocks_;
    ggml_tensor *norm_w_ = nullptr, *norm_b_ = nullptr, *head_w_ = nullptr, *head_b_ = nullptr;
};

}  // namespace vx::plugins::image::pulid

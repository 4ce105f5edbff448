// Reading each model's geometry from the shapes in its weight file.
#include "vx/image_generate/geometry.h"

#include <fmt/format.h>

namespace vx::plugins::image::generate {

namespace {

using tensor::WeightFile;

constexpr size_t kClipHeadWidth = 64;
constexpr size_t kSiglipHeadWidth = 72;

// Size `axis` (outer first) of the tensor `name` when it has `rank` axes.
std::optional<size_t> dim(const WeightFile& f, std::string_view name, size_t rank, size_t axis) {
    const tensor::TensorEntry* e = f.find(name);
    // The rank is compared before the shape is indexed, which keeps `axis` in range as long as
    // callers pass one below `rank`. Sizes of zero or less are refused before the cast, where a
    // negative one would turn into a huge width.
    if (!e || e->shape.size() != rank || e->shape[axis] <= 0) return std::nullopt;
    return size_t(e->shape[axis]);
}

// An empty value leaves the field alone, which is how a default survives an absent or differently
// shaped tensor.
void take(size_t& field, std::optional<size_t> v) {
    if (v) field = *v;
}

// The number of consecutive blocks 0, 1, … whose tensor `pattern` names exists.
size_t count(const WeightFile& f, fmt::format_string<size_t> pattern, size_t fallback) {
    // Counting stops at the first gap: blocks 0, 1 and 3 give 2.
    size_t n = 0;
    while (f.find(fmt::vformat(fmt::string_view(pattern), fmt::make_format_args(n)))) ++n;
    // Finding no block at all keeps the fallback rather than reporting a model of depth 0.
    return n ? n : fallback;
}

// A width of 768 with heads of 64 gives 12, and 1152 with heads of 72 gives 16. A width that does
// not divide evenly, such as 1000 by 64, keeps the fallback instead of a rounded count.
size_t heads_of(size_t width, size_t head_width, size_t fallback) {
    return width % head_width == 0 ? width / head_width : fallback;
}

}  // namespace

encoders::T5Config t5_geometry(const WeightFile& f) {
    encoders::T5Config c;
    // The embedding table may be stored under either name. When both are absent the second lookup
    // fails too, and the defaults stay.
    const char* embed = f.find("shared.weight") ? "shared.weight" : "encoder.embed_tokens.weight";
    take(c.vocab, dim(f, embed, 2, 0));
    take(c.d_model, dim(f, embed, 2, 1));
    const char* bias = "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    take(c.buckets, dim(f, bias, 2, 0));
    take(c.heads, dim(f, bias, 2, 1));
    // The outer size of the query weight is heads times head width, so `heads` must be settled
    // first: 4096 over 64 heads gives 64. The test on `c.heads` guards the division.
    if (auto inner = dim(f, "encoder.block.0.layer.0.SelfAttention.q.weight", 2, 0); inner && c.heads)
        c.d_kv = *inner / c.heads;
    take(c.d_ff, dim(f, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight", 2, 0));
    c.layers = count(f, "encoder.block.{}.layer.0.layer_norm.weight", c.layers);
    return c;
}

encoders::ClipTextConfig clip_geometry(const WeightFile& f) {
    encoders::ClipTextConfig c;
    take(c.vocab, dim(f, "text_model.embeddings.token_embedding.weight", 2, 0));
    take(c.width, dim(f, "text_model.embeddings.token_embedding.weight", 2, 1));
    take(c.positions, dim(f, "text_model.embeddings.position_embedding.weight", 2, 0));
    take(c.ff, dim(f, "text_model.encoder.layers.0.mlp.fc1.weight", 2, 0));
    c.layers = count(f, "text_model.encoder.layers.{}.layer_norm1.weight", c.layers);
    // Must follow the reading of `width`, or the heads would be derived from the default width.
    c.heads = heads_of(c.width, kClipHeadWidth, c.heads);
    return c;
}

encoders::ReduxConfig redux_geometry(const WeightFile& siglip, const WeightFile& redux) {
    encoders::ReduxConfig c;
    encoders::SiglipConfig& v = c.siglip;
    const char* patch = "vision_model.embeddings.patch_embedding.weight";
    // The patch convolution's weight is laid out as output channels, input channels, height,
    // width. One side is enough for `patch`, which is a single number.
    take(v.width, dim(siglip, patch, 4, 0));
    take(v.channels, dim(siglip, patch, 4, 1));
    take(v.patch, dim(siglip, patch, 4, 2));
    take(v.ff, dim(siglip, "vision_model.encoder.layers.0.mlp.fc1.weight", 2, 0));
    v.layers = count(siglip, "vision_model.encoder.layers.{}.layer_norm1.weight", v.layers);
    v.heads = heads_of(v.width, kSiglipHeadWidth, v.heads);
    // For both linear weights the outer axis is the output size, so these are the widths each
    // projection produces.
    take(c.hidden, dim(redux, "redux_up.weight", 2, 0));
    take(c.out, dim(redux, "redux_down.weight", 2, 0));
    return c;
}

encoders::AutoEncoderConfig autoencoder_geometry(const WeightFile& f) {
    encoders::AutoEncoderConfig c;
    // A normalization weight has one axis with a value per channel, hence rank 1 here.
    take(c.base, dim(f, "decoder.norm_out.weight", 1, 0));
    // Convolution weights put outputs on axis 0 and inputs on axis 1, so the two input counts read
    // axis 1 and `out_channels` reads axis 0.
    take(c.z_channels, dim(f, "decoder.conv_in.weight", 4, 1));
    take(c.out_channels, dim(f, "decoder.conv_out.weight", 4, 0));
    take(c.in_channels, dim(f, "encoder.conv_in.weight", 4, 1));
    return c;
}

// Works on its own copy of the caller's config, so fields not assigned here come back as they were
// passed.
flux::FluxConfig flux_geometry(flux::FluxConfig c, const WeightFile& f) {
    take(c.hidden_size, dim(f, "img_in.weight", 2, 0));
    take(c.in_channels, dim(f, "img_in.weight", 2, 1));
    take(c.context_in_dim, dim(f, "txt_in.weight", 2, 1));
    take(c.vec_in_dim, dim(f, "vector_in.in_layer.weight", 2, 1));
    // The query norm has one scale per channel of a head, so its length is the head width: 3072
    // over 128 gives 24 heads. It relies on `hidden_size` having been read above, and an uneven
    // division keeps the configured count.
    if (auto head = dim(f, "double_blocks.0.img_attn.norm.query_norm.scale", 1, 0); head && c.hidden_size % *head == 0)
        c.num_heads = c.hidden_size / *head;
    // Divided as doubles so that a fractional ratio is not cut off; 12288 over 3072 gives 4.0.
    if (auto mlp = dim(f, "double_blocks.0.img_mlp.0.weight", 2, 0); mlp && c.hidden_size)
        c.mlp_ratio = double(*mlp) / double(c.hidden_size);
    // The two kinds of block are numbered separately, each from 0, so each depth has its own count
    // and its own fallback.
    c.depth = count(f, "double_blocks.{}.img_mod.lin.weight", c.depth);
    c.depth_single_blocks = count(f, "single_blocks.{}.linear1.weight", c.depth_single_blocks);
    return c;
}

}  // namespace vx::plugins::image::generate

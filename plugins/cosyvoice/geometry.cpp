// Reading the language and flow models' geometry from their tensor shapes,
// with a text naming the tensor when a shape is missing or does not fit.
#include "vx/plugins/cosyvoice/geometry.h"

#include <fmt/format.h>

#include "failures.h"
#include "vx/plugins/cosyvoice/cosyvoice_messages.h"
#include "vx/tensor/tensor.h"

namespace vx::plugins::cosyvoice {

namespace {

using tensor::WeightFile;

// The shape of `name` when it has `rank` axes, each at least 1.
Result<Shape> shape_of(const WeightFile& f, const std::string& name, size_t rank) {
    const tensor::TensorEntry* e = f.find(name);
    if (!e) return fail(fmt::format(msg::kGeometryMissing, name));
    // Starts as the rank check and can only turn false in the loop. Callers rely on both halves:
    // they index the axes without looking at the rank, and an axis of 0 would otherwise pass as a
    // size.
    bool positive = e->shape.size() == rank;
    for (int64_t d : e->shape) positive = positive && d > 0;
    if (!positive) return fail(fmt::format(msg::kGeometryRank, name, tensor::shape_text(e->shape), rank));
    return e->shape;
}

// The number of consecutive blocks 0, 1, ... whose tensor `pattern` names
// exists; a model without block 0 is refused.
Result<int64_t> count(const WeightFile& f, fmt::format_string<int64_t> pattern) {
    // The pattern is checked against one int64_t where count is called, then formatted at run
    // time. The arguments are taken by reference, so i has to be a named variable.
    auto name = [&](int64_t i) { return fmt::vformat(fmt::string_view(pattern), fmt::make_format_args(i)); };
    // Counting stops at the first gap: with blocks 0, 1 and 3 present the result is 2.
    int64_t n = 0;
    while (f.find(name(n))) ++n;
    if (n == 0) return fail(fmt::format(msg::kGeometryMissing, name(0)));
    return n;
}

// Returns the bare failure, which converts to the Result of either geometry function.
std::unexpected<std::string> mismatch(const std::string& name, const Shape& shape, std::string_view why) {
    return fail(fmt::format(msg::kGeometryMismatch, name, tensor::shape_text(shape), why));
}

// Binds `var` to the shape of `name`, or returns the lookup's failure.
#define VX_SHAPE_OF(var, file, name, rank)       \
    auto var##_r = shape_of(file, name, rank);    \
    if (!var##_r) return fail(var##_r.error());   \
    const Shape var = *var##_r

}  // namespace

// Weights are stored as [outputs, inputs]. The query projection's rows give only heads times head
// width, so the caller must set head_dim in c; fields not assigned here keep the caller's values.
// Projection shapes are read from layer 0 alone, and later layers are just counted.
Result<Qwen2Config> qwen2_geometry(const WeightFile& f, Qwen2Config c) {
    const std::string q_name = "model.layers.0.self_attn.q_proj.weight", k_name = "model.layers.0.self_attn.k_proj.weight";
    // Each of these lines declares a variable and may return from the function, so it has to stand
    // as a statement of its own and not under an if without braces.
    VX_SHAPE_OF(norm, f, "model.norm.weight", 1);
    VX_SHAPE_OF(q, f, q_name, 2);
    VX_SHAPE_OF(k, f, k_name, 2);
    VX_SHAPE_OF(gate, f, "model.layers.0.mlp.gate_proj.weight", 2);
    const int64_t hidden = norm[0], hd = int64_t(c.head_dim);
    if (q[1] != hidden) return mismatch(q_name, q, fmt::format(msg::kGeometryInputs, hidden));
    // The test for zero comes first because the remainder by 0 is undefined.
    if (hd <= 0 || q[0] % hd != 0) return mismatch(q_name, q, fmt::format(msg::kGeometryHeads, hd));
    if (k[1] != hidden) return mismatch(k_name, k, fmt::format(msg::kGeometryInputs, hidden));
    // A k[0] that is positive and divisible by hd makes k[0] / hd at least 1, so the second
    // remainder never divides by zero. With 14 query heads, 2 key/value heads fit, while 4 are
    // refused as 14 % 4 = 2.
    if (k[0] % hd != 0 || (q[0] / hd) % (k[0] / hd) != 0)
        return mismatch(k_name, k, fmt::format(msg::kGeometryKvHeads, hd, q[0] / hd));
    c.hidden_size = uint64_t(hidden);
    c.intermediate_size = uint64_t(gate[0]);
    // For example, 896 rows at a head width of 64 give 14 heads.
    c.num_attention_heads = uint64_t(q[0] / hd);
    c.num_key_value_heads = uint64_t(k[0] / hd);
    auto layers = count(f, "model.layers.{}.input_layernorm.weight");
    if (!layers) return fail(layers.error());
    c.num_hidden_layers = uint64_t(*layers);
    return c;
}

// Only the estimator's head_dim has to be set by the caller. The encoder's bias tensor stores
// heads and head width as separate axes, so both can be read directly.
Result<FlowModelGeometry> flow_geometry(const WeightFile& f, FlowModelGeometry g) {
    const std::string pos = "encoder.encoders.0.self_attn.pos_bias_u", spk = "spk_embed_affine_layer.weight",
                      to_q = "decoder.estimator.down_blocks.0.1.0.attn1.to_q.weight";
    VX_SHAPE_OF(embedding, f, "input_embedding.weight", 2);
    VX_SHAPE_OF(speaker, f, spk, 2);
    VX_SHAPE_OF(bias_u, f, pos, 2);
    VX_SHAPE_OF(w_1, f, "encoder.encoders.0.feed_forward.w_1.weight", 2);
    VX_SHAPE_OF(proj, f, "decoder.estimator.final_proj.weight", 3);
    VX_SHAPE_OF(query, f, to_q, 2);
    VX_SHAPE_OF(time, f, "decoder.estimator.time_mlp.linear_1.weight", 2);

    EncoderGeometry& e = g.encoder;
    e.width = embedding[1];
    e.heads = bias_u[0];
    e.head_dim = bias_u[1];
    // The bias and the embedding must agree: 4 heads of 16 fit a width of 64, but not one of 80.
    if (e.heads * e.head_dim != e.width) return mismatch(pos, bias_u, fmt::format(msg::kGeometrySplit, e.width));
    e.ff = w_1[0];
    auto blocks = count(f, "encoder.encoders.{}.norm_mha.weight");
    auto up_blocks = count(f, "encoder.up_encoders.{}.norm_mha.weight");
    // When both counts fail, the error of the encoder's first stack is the one returned.
    if (!blocks || !up_blocks) return fail(blocks ? up_blocks.error() : blocks.error());
    e.blocks = *blocks;
    e.up_blocks = *up_blocks;

    EstimatorGeometry& s = g.estimator;
    s.mel = proj[0];
    s.hidden = proj[1];
    // The speaker projection must give one value per mel channel, as many as the estimator's last
    // layer puts out.
    if (speaker[0] != s.mel) return mismatch(spk, speaker, fmt::format(msg::kGeometryMel, s.mel));
    if (s.head_dim <= 0 || query[0] % s.head_dim != 0)
        return mismatch(to_q, query, fmt::format(msg::kGeometryHeads, s.head_dim));
    // With 32 rows and a head width of 16 this gives 2 heads.
    s.heads = query[0] / s.head_dim;
    s.time_dim = time[0];
    auto mid_blocks = count(f, "decoder.estimator.mid_blocks.{}.0.block1.block.0.weight");
    if (!mid_blocks) return fail(mid_blocks.error());
    s.mid_blocks = *mid_blocks;

    // One embedding row per token, so the largest valid id is one less than this.
    g.vocabulary = embedding[0];
    g.speaker = speaker[1];
    return g;
}

#undef VX_SHAPE_OF

}  // namespace vx::plugins::cosyvoice

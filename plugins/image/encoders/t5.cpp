// The T5 encoder of vx/image_encoders/t5.h: loading and checking the blocks,
// the relative-position buckets and bias (made once on the host, added to
// every block's scores), and the one graph of a call. Activations are
// [d_model, N] in ggml order.
#include "vx/image_encoders/t5.h"

#include <fmt/format.h>

#include <cmath>

#include "layers.h"
#include "vx/image_encoders/encoders_messages.h"

namespace vx::plugins::image::encoders {

using tensor::Graph;
using tensor::Result;
using tensor::Shape;
using tensor::WeightStore;

// Maps token ids to one d_model-wide vector each. encode looks up the bucket of every query and
// key pair in the bias table, lays the values out per head, and hands that tensor to the attention
// of each block together with the embedded ids. The blocks normalise before each sublayer and add
// its result to the unnormalised input; a last norm precedes the run. load fixes all shapes from
// the config, and its bucket count and max_distance must be those the table was trained with, or
// the lookup picks the wrong rows.
std::vector<int32_t> t5_position_buckets(size_t length, size_t buckets, size_t max_distance) {
    // With 32 buckets, each direction gets 16: distances 0 to 7 have their own bucket, and longer
    // ones share the remaining 8.
    const int64_t half = int64_t(buckets / 2), exact = half / 2;
    std::vector<int32_t> out(length * length);
    for (size_t q = 0; q < length; ++q)
        for (size_t k = 0; k < length; ++k) {
            const int64_t rel = int64_t(k) - int64_t(q);
            // Distance 0 counts as the lower half, so with 32 buckets number 16 never occurs.
            int64_t bucket = rel > 0 ? half : 0;
            const int64_t dist = rel < 0 ? -rel : rel;
            if (dist < exact) {
                bucket += dist;
            } else {
                // The float32 arithmetic of the reference implementation, truncated.
                const float f = std::log(float(dist) / float(exact)) / std::log(float(max_distance) / float(exact)) *
                                float(half - exact);
                // With 32 buckets and max_distance 128, distance 20 gives log(2.5) / log(16) × 8 ≈
                // 2.64, so bucket 8 + 2 = 10. Distance 299 would give 18 and is held at 15;
                // without the cap it would run into the other direction's half.
                bucket += std::min<int64_t>(exact + int64_t(f), half - 1);
            }
            out[q * length + k] = int32_t(bucket);
        }
    return out;
}

Result<T5Encoder> T5Encoder::load(std::shared_ptr<tensor::WeightFile> file, const T5Config& c) {
    T5Encoder e;
    e.config_ = c;
    const WeightStore root(file);
    const int64_t d = int64_t(c.d_model), inner = int64_t(c.heads * c.d_kv), ff = int64_t(c.d_ff);
    // The shared name wins when a file has both.
    const char* embed_name = root.contains("shared.weight") ? "shared.weight" : "encoder.embed_tokens.weight";
    VX_TRY(embed, root.get({int64_t(c.vocab), d}, embed_name));
    e.embed_ = embed;
    const WeightStore enc = root.scope("encoder");
    VX_TRY(fin, enc.get({d}, "final_layer_norm.weight"));
    e.final_norm_ = fin;
    for (size_t i = 0; i < c.layers; ++i) {
        const WeightStore b = enc.scope(fmt::format("block.{}", i));
        const WeightStore sa = b.scope("layer.0.SelfAttention");
        const WeightStore ffs = b.scope("layer.1");
        Block blk{};
        VX_TRY(an, b.get({d}, "layer.0.layer_norm.weight"));
        // Weights are [out, in]: q, k and v go from d_model to heads × d_kv, and o goes back. The
        // two widths need not be equal, so o has its own shape.
        VX_TRY(q, sa.get({inner, d}, "q.weight"));
        VX_TRY(k, sa.get({inner, d}, "k.weight"));
        VX_TRY(v, sa.get({inner, d}, "v.weight"));
        VX_TRY(o, sa.get({d, inner}, "o.weight"));
        VX_TRY(fn, ffs.get({d}, "layer_norm.weight"));
        VX_TRY(wi0, ffs.get({ff, d}, "DenseReluDense.wi_0.weight"));
        VX_TRY(wi1, ffs.get({ff, d}, "DenseReluDense.wi_1.weight"));
        VX_TRY(wo, ffs.get({d, ff}, "DenseReluDense.wo.weight"));
        // Filled by position, so this order must follow the fields of Block.
        blk = {an, q, k, v, o, fn, wi0, wi1, wo};
        // Only block 0 is asked for the table; encode reuses it for the others.
        if (i == 0) {
            VX_TRY(bias, sa.get({int64_t(c.buckets), int64_t(c.heads)}, "relative_attention_bias.weight"));
            e.bias_table_ = bias;
        }
        e.blocks_.push_back(blk);
    }
    e.file_ = std::move(file);
    return e;
}

Result<HostTensor> T5Encoder::encode(tensor::Runner& runner, std::span<const uint32_t> ids, std::stop_token stop) const {
    const T5Config& c = config_;
    // Refused before the N × N sizes below are computed.
    if (ids.empty()) return std::unexpected(std::string(msg::kNoIds));
    const size_t N = ids.size(), H = c.heads;

    // The position bias [heads][queries][keys], shared by every block.
    std::vector<float> bias;
    if (bias_table_) {
        VX_TRY(table, tensor::read_f32(bias_table_));  // [buckets][heads]
        const std::vector<int32_t> buckets = t5_position_buckets(N, c.buckets, c.max_distance);
        // Grows with the square of the length: 4 heads and 300 ids take 360,000 floats.
        bias.resize(H * N * N);
        // The table has a row for each bucket and a column for each head, so bucket 17 of head 2
        // with 4 heads is entry 17 × 4 + 2 = 70.
        for (size_t h = 0; h < H; ++h)
            for (size_t i = 0; i < N * N; ++i) bias[h * N * N + i] = table[size_t(buckets[i]) * H + h];
    }

    Graph g(runner.graph_params());
    // The graph takes signed indices. The range is not checked here but left to the tensor layer.
    const std::vector<int32_t> rows(ids.begin(), ids.end());
    const int64_t n_ids[] = {int64_t(N)};
    VX_TRY(ids_t, g.input_i32(n_ids, rows));
    ggml_tensor* pos_bias = nullptr;
    if (!bias.empty()) {
        // Keys vary fastest, then queries, then heads, which matches the index h × N × N + q × N +
        // k used above.
        const int64_t ne[] = {int64_t(N), int64_t(N), int64_t(H)};
        VX_TRY(pb, g.input_f32(ne, bias));
        pos_bias = pb;
    }
    VX_TRY(x0, g.get_rows(embed_, ids_t));
    ggml_tensor* x = x0;
    auto rms = [&](ggml_tensor* t, ggml_tensor* w) { return tensor::rms_norm(g, t, w, c.eps); };
    for (const Block& b : blocks_) {
        VX_TRY(h, rms(x, b.attn_norm));
        VX_TRY(q, tensor::linear(g, b.q, nullptr, h));
        VX_TRY(k, tensor::linear(g, b.k, nullptr, h));
        VX_TRY(v, tensor::linear(g, b.v, nullptr, h));
        VX_TRY(a, tensor::multi_head_attention(g, q, k, v, int64_t(H), 1.0f, pos_bias));
        VX_TRY(o, tensor::linear(g, b.o, nullptr, a));
        // Adds to x, not to the normalised h, so the residual path carries the unscaled
        // activations.
        VX_TRY(x1, g.add(x, o));
        VX_TRY(f, rms(x1, b.ff_norm));
        VX_TRY(g0, tensor::linear(g, b.wi0, nullptr, f));
        // Only the wi_0 branch passes through the GELU; it then scales the plain wi_1 branch
        // element by element, so both must be d_ff wide.
        VX_TRY(gelu, g.unary(g0, GGML_UNARY_OP_GELU));
        VX_TRY(g1, tensor::linear(g, b.wi1, nullptr, f));
        VX_TRY(gated, g.mul(gelu, g1));
        VX_TRY(down, tensor::linear(g, b.wo, nullptr, gated));
        VX_TRY(x2, g.add(x1, down));
        x = x2;
    }
    VX_TRY(out, rms(x, final_norm_));
    return detail::run_tokens(g, runner, out, stop);
}

}  // namespace vx::plugins::image::encoders

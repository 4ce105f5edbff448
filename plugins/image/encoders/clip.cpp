// The CLIP text model of vx/image_encoders/clip.h: loading and checking the
// blocks under "text_model", the causal mask, the one graph of a call, and
// the pooled row picked on the host. Activations are [width, N] in ggml order.
#include "vx/image_encoders/clip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "layers.h"
#include "vx/image_encoders/encoders_messages.h"

namespace vx::plugins::image::encoders {

using tensor::Graph;
using tensor::Result;
using tensor::WeightStore;

Result<ClipTextModel> ClipTextModel::load(std::shared_ptr<tensor::WeightFile> file, const ClipTextConfig& c) {
    if (c.heads == 0 || c.width % c.heads != 0) return std::unexpected(fmt::format(msg::kHeads, c.width, c.heads));
    ClipTextModel m;
    m.config_ = c;
    const WeightStore root = WeightStore(file).scope("text_model");
    const int64_t w = int64_t(c.width), ff = int64_t(c.ff);
    auto lin = [](const WeightStore& s, int64_t in, int64_t out) -> Result<Linear> {
        VX_TRY(wt, s.get(in ? tensor::Shape{out, in} : tensor::Shape{out}, "weight"));
        VX_TRY(b, s.get({out}, "bias"));
        return Linear{wt, b};
    };
    VX_TRY(tok, root.get({int64_t(c.vocab), w}, "embeddings.token_embedding.weight"));
    VX_TRY(pos, root.get({int64_t(c.positions), w}, "embeddings.position_embedding.weight"));
    m.token_ = tok;
    m.position_ = pos;
    for (size_t i = 0; i < c.layers; ++i) {
        const WeightStore s = root.scope(fmt::format("encoder.layers.{}", i));
        VX_TRY(ln1, lin(s.scope("layer_norm1"), 0, w));
        VX_TRY(q, lin(s.scope("self_attn.q_proj"), w, w));
        VX_TRY(k, lin(s.scope("self_attn.k_proj"), w, w));
        VX_TRY(v, lin(s.scope("self_attn.v_proj"), w, w));
        VX_TRY(o, lin(s.scope("self_attn.out_proj"), w, w));
        VX_TRY(ln2, lin(s.scope("layer_norm2"), 0, w));
        VX_TRY(fc1, lin(s.scope("mlp.fc1"), w, ff));
        VX_TRY(fc2, lin(s.scope("mlp.fc2"), ff, w));
        m.blocks_.push_back({ln1, q, k, v, o, ln2, fc1, fc2});
    }
    VX_TRY(fin, lin(root.scope("final_layer_norm"), 0, w));
    m.final_norm_ = fin;
    m.file_ = std::move(file);
    return m;
}

Result<ClipTextOutput> ClipTextModel::encode(tensor::Runner& runner, std::span<const uint32_t> ids,
                                             std::stop_token stop) const {
    const ClipTextConfig& c = config_;
    if (ids.empty()) return std::unexpected(std::string(msg::kNoIds));
    if (ids.size() > c.positions) return std::unexpected(fmt::format(msg::kTooManyIds, ids.size(), c.positions));
    const int64_t N = int64_t(ids.size());

    Graph g(runner.graph_params());
    const std::vector<int32_t> rows(ids.begin(), ids.end());
    std::vector<int32_t> positions(ids.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = int32_t(i);
    // Keys after the query are masked out: [keys, queries].
    std::vector<float> mask(size_t(N * N), 0.0f);
    for (int64_t q = 0; q < N; ++q)
        for (int64_t k = q + 1; k < N; ++k) mask[size_t(q * N + k)] = -std::numeric_limits<float>::infinity();
    const int64_t n_ids[] = {N}, n_mask[] = {N, N};
    VX_TRY(ids_t, g.input_i32(n_ids, rows));
    VX_TRY(pos_t, g.input_i32(n_ids, positions));
    VX_TRY(mask_t, g.input_f32(n_mask, mask));
    VX_TRY(te, g.get_rows(token_, ids_t));
    VX_TRY(pe, g.get_rows(position_, pos_t));
    VX_TRY(x0, g.add(te, pe));
    ggml_tensor* x = x0;
    auto layer_norm = [&](ggml_tensor* t, const Linear& ln) -> Result<ggml_tensor*> {
        VX_TRY(n, g.norm(t, c.eps));
        VX_TRY(s, g.mul(n, ln.w));
        return g.add(s, ln.b);
    };
    const float scale = 1.0f / std::sqrt(float(c.width / c.heads));
    for (const Block& b : blocks_) {
        VX_TRY(h, layer_norm(x, b.ln1));
        VX_TRY(q, detail::linear(g, b.q.w, b.q.b, h));
        VX_TRY(k, detail::linear(g, b.k.w, b.k.b, h));
        VX_TRY(v, detail::linear(g, b.v.w, b.v.b, h));
        VX_TRY(a, detail::attention(g, q, k, v, int64_t(c.heads), mask_t, scale));
        VX_TRY(o, detail::linear(g, b.out.w, b.out.b, a));
        VX_TRY(x1, g.add(x, o));
        VX_TRY(f, layer_norm(x1, b.ln2));
        VX_TRY(up, detail::linear(g, b.fc1.w, b.fc1.b, f));
        VX_TRY(act, g.unary(up, GGML_UNARY_OP_GELU_QUICK));
        VX_TRY(down, detail::linear(g, b.fc2.w, b.fc2.b, act));
        VX_TRY(x2, g.add(x1, down));
        x = x2;
    }
    VX_TRY(out, layer_norm(x, final_norm_));
    VX_TRY(hidden, detail::run_tokens(g, runner, out, stop));

    // The pooled vector: the row of the first highest id (the end token of a
    // tokenised prompt, whatever padding follows).
    const size_t at = size_t(std::max_element(ids.begin(), ids.end()) - ids.begin());
    const size_t w = c.width;
    HostTensor pooled{{1, int64_t(w)}, std::vector<float>(hidden.values.begin() + at * w,
                                                          hidden.values.begin() + (at + 1) * w)};
    return ClipTextOutput{std::move(hidden), std::move(pooled)};
}

}  // namespace vx::plugins::image::encoders

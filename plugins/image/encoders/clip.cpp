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
    VX_TRY(tok, root.get({int64_t(c.vocab), w}, "embeddings.token_embedding.weight"));
    VX_TRY(pos, root.get({int64_t(c.positions), w}, "embeddings.position_embedding.weight"));
    m.token_ = tok;
    m.position_ = pos;
    for (size_t i = 0; i < c.layers; ++i) {
        const WeightStore s = root.scope(fmt::format("encoder.layers.{}", i));
        VX_TRY(layer, detail::load_prenorm(s, w, ff));
        m.blocks_.push_back(layer);
    }
    VX_TRY(fin, detail::load_affine(root.scope("final_layer_norm"), 0, w));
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
    for (const PreNormLayer& b : blocks_) {
        VX_TRY(y, detail::prenorm_layer(g, b, x, int64_t(c.heads), c.eps, mask_t, GGML_UNARY_OP_GELU_QUICK));
        x = y;
    }
    VX_TRY(out, detail::layer_norm(g, x, final_norm_, c.eps));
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
